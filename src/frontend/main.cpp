// The entry point of corvelane-antivirus: reads the command line, starts the
// application and runs one mode: update, scan, service or the desktop page.
#include <iostream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "frontend/command_line.hpp"
#include "frontend/run_modes.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  av::CommandLine line;
  switch (av::parse_command_line(args, line)) {
    case av::EarlyExit::Version:
      std::cout << av::App::version() << '\n';
      return 0;
    case av::EarlyExit::Help:
      std::cout << av::help_text();
      return 0;
    case av::EarlyExit::None:
      break;
  }

  av::App app;
  app.start(/*background=*/line.service, /*oneshot=*/line.scan || line.update);
  if (line.update) return av::run_update_mode(app);
  if (line.scan) return av::run_cli_scan(app, line.paths, line.quarantine);
  if (line.service) return av::run_service_mode(app);
  return av::run_default_mode(app, line.browser);
}
