/*
 * Sorts each argument by itself into a flag or a path, and supplies the usage text. Flags are only
 * ever set, so their order and repetition do not matter, and paths may stand anywhere among them.
 * Contradictory flags are all kept, which leaves the choice between modes to the caller.
 */
#include "frontend/command_line.hpp"

#include "app/app.hpp"

namespace av {

EarlyExit parse_command_line(const std::vector<std::string>& args, CommandLine& line) {
  for (const std::string& arg : args) {
    if (arg == "--browser") {
      line.browser = true;
    } else if (arg == "--scan") {
      line.scan = true;
    } else if (arg == "--service") {
      line.service = true;
    } else if (arg == "--quarantine") {
      line.quarantine = true;
    } else if (arg == "--update") {
      line.update = true;
    } else if (arg == "--version") {
      // What was read so far stays in `line`: "--scan a --version b" leaves `scan` set and "a" in
      // `paths`, and "b" is not looked at.
      return EarlyExit::Version;
    } else if (arg == "--help" || arg == "-h") {
      return EarlyExit::Help;
    } else if (!arg.empty() && arg[0] != '-') {
      // A lone "-" is dropped like an unknown option; a file named "-x" has to be given as "./-x".
      line.paths.push_back(arg);
    }
  }
  return EarlyExit::None;
}

std::string help_text() {
  // The columns rest on the program name having exactly 19 characters.
  return "Corvelane Antivirus " + App::version() +
         "\n"
         "\n"
         "  corvelane-antivirus                 open the app\n"
         "  corvelane-antivirus --browser       open the app in your web browser\n"
         "  corvelane-antivirus --scan PATH...  scan files or folders (CLI)\n"
         "      --quarantine     move anything found into quarantine\n"
         "  corvelane-antivirus --service       run real-time protection headless\n"
         "                                      (Linux: run as root to block, not just detect)\n"
         "  corvelane-antivirus --update        download the latest signatures\n"
         "  corvelane-antivirus --version\n"
         "\n"
         "Scan exit codes: 0 = no threats or errors, 1 = threats found,\n"
         "                 2 = scan errors with no threats (or no paths supplied).\n";
}

}  // namespace av
