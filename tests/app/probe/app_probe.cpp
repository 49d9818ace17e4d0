// Starts one application object in a process of its own, so that tests can run
// several side by side, as another user, and end them by pid.
//
//   app_probe DATA_DIR RUN_DIR
//
// Full start in the background role with short maintenance periods (ticks of
// 50 ms, ownership retries and status writes every 200 ms, no automatic
// update); acts as root when it runs as root. Prints "ready", then answers
// one line per command read from standard input:
//   status       the protection-status object (compact JSON)
//   owner        1 when this process owns real-time protection, else 0
//   realtime on|off   applies the setting, then prints "ok"
//   quit (or the end of input)   shuts down and exits with 0

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "app/app.hpp"
#include "foundation/json.hpp"
#include "foundation/paths.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: app_probe DATA_DIR RUN_DIR\n");
    return 2;
  }
  av::AppEnvironment env;
  env.data_dir = av::u8path(argv[1]);
  env.program_dir = av::exe_dir();
  env.run_dir = av::u8path(argv[2]);
  env.elevated = ::geteuid() == 0;
  env.timing.tick = std::chrono::milliseconds(50);
  env.timing.ownership_retry = 200;
  env.timing.status_write = 200;
  env.timing.first_update = INT64_MAX / 2;

  av::App app(env);
  app.start(true, false);
  std::cout << "ready" << std::endl;
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    if (line == "status") {
      std::cout << av::json_text(app.protection_status()) << std::endl;
    } else if (line == "owner") {
      std::cout << (app.owner ? "1" : "0") << std::endl;
    } else if (line == "realtime on" || line == "realtime off") {
      app.set_realtime(line == "realtime on");
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  app.shutdown();
  return 0;
}
