#include <chrono>
#include <iostream>

#include "app/app.hpp"
#include "foundation/json.hpp"
#include "frontend/quit_signal.hpp"
#include "frontend/run_modes.hpp"

namespace av {
namespace {

constexpr auto kServiceQuitCheck = std::chrono::milliseconds(500);

}  // namespace

int run_service_mode(App& app) {
  // Before the line: whoever reads it and then sends SIGTERM gets a clean stop.
  install_quit_handlers();
  // Flushed at once: a pipe or the journal would otherwise hold the line until exit.
  std::cout << "Corvelane Antivirus protection service running ("
            << json_string(app.protection_status(), "mode", "")
            << (app.owner.load() ? "" : ", waiting for the app to hand over") << ").\n"
            << std::flush;
  wait_for_quit(kServiceQuitCheck);
  app.shutdown();
  return 0;
}

}  // namespace av
