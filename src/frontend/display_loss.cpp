#include "frontend/internal/display_loss.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <atomic>

namespace av {
namespace {

std::atomic<bool> lost{false};

/// Xlib calls this first on a broken connection; returning lets it go on to
/// the exit handler below instead of ending the process.
int report_io_error(Display*) { return 0; }

gboolean quit_main_loop(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

/// Runs on whichever thread met the broken connection, so the main loop is
/// asked to quit from the main thread. The loop wakes at once on the closed
/// socket, and the high priority lets the request run before anything else.
void on_connection_lost(Display*, void*) {
  lost = true;
  g_idle_add_full(G_PRIORITY_HIGH, quit_main_loop, nullptr, nullptr);
}

}  // namespace

void survive_display_loss(GdkDisplay* display) {
  if (!GDK_IS_X11_DISPLAY(display)) return;
  XSetIOErrorHandler(report_io_error);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_connection_lost, nullptr);
}

bool display_lost() { return lost; }

}  // namespace av
