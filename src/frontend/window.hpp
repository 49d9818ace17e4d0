#pragma once

#include <stdexcept>
#include <string>

namespace av {

/// Title of the desktop window.
inline constexpr char kWindowTitle[] = "Corvelane Antivirus";
/// Size the window opens with, and the least it can be made.
inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 780;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 600;

/// Raised when the desktop window cannot be shown or stops working; the
/// message says why, for the line that sends the user to the browser instead.
class WindowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Shows `page_url` in a top-level GTK window of its own holding one WebKit
/// view (developer tools off) and runs the GTK main loop on the calling thread,
/// which must be the main thread, until the user closes the window. The view
/// stays on the page's origin: navigation anywhere else, and every request for
/// a new window, opens nothing. Throws `WindowError` when no display can be
/// opened, the address is not usable, or the page's renderer ends; it never
/// ends the process and leaves the process locale alone.
void show_window(const std::string& page_url);

}  // namespace av
