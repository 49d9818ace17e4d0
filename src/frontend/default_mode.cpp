#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "app/app.hpp"
#include "foundation/environment.hpp"
#include "foundation/json.hpp"
#include "foundation/open.hpp"
#include "foundation/paths.hpp"
#include "frontend/browser_redirect.hpp"
#include "frontend/local_server.hpp"
#include "frontend/quit_signal.hpp"
#include "frontend/run_modes.hpp"
#include "frontend/updater.hpp"
#include "frontend/window.hpp"

namespace av {
namespace {

constexpr auto kBrowserQuitCheck = std::chrono::milliseconds(200);

/// The browser fallback: prints the page address, has the desktop opener show
/// it through a private redirect page in `data_folder`, and waits for SIGINT,
/// SIGTERM or POST "/api/quit".
void run_browser_mode(const std::string& address, const std::filesystem::path& data_folder) {
  // Before the lines: whoever reads them and then sends SIGINT gets a clean
  // stop, with the redirect page removed.
  install_quit_handlers();
  std::cout << "Corvelane Antivirus is running at " << address << "\nPress Ctrl+C to quit.\n"
            << std::flush;
  const BrowserRedirect redirect(data_folder, address);
  if (redirect.ok()) {
    open_path(redirect.path());
  } else {
    std::cerr << "Couldn't open the browser (" << redirect.reason()
              << "); open the address above instead.\n";
  }
  wait_for_quit(kBrowserQuitCheck);
}

}  // namespace

bool updater_wanted(const nlohmann::json& settings) {
  return json_bool(settings, "auto_update", true) && !is_elevated();
}

int run_default_mode(App& app, bool browser) {
  if (updater_wanted(app.settings()) &&
      corvelane_auto_update(exe_dir(), "antivirus", App::version(), 0, run_updater_command,
                            path_str)) {
    app.shutdown();
    return 0;
  }

  LocalServer server(app);
  if (std::string reason; !server.start(&reason)) {
    std::cerr << "Couldn't start the local server" << (reason.empty() ? "" : ": " + reason)
              << ".\n";
    return 1;
  }
  const std::string address = server.page_address();
  bool window_closed = false;
  if (!browser) {
    try {
      show_window(address);
      window_closed = true;
    } catch (const std::exception& error) {
      std::cerr << "Window unavailable (" << error.what()
                << "), opening in the browser instead.\n";
    }
  }
  if (!window_closed) run_browser_mode(address, app.environment().data_dir);

  // Stopping the server waits for the requests in progress; an update request
  // would otherwise hold it for the download's whole time limit.
  app.request_stop();
  server.stop();
  app.shutdown();
  return 0;
}

}  // namespace av
