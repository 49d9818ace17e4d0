#include "frontend/updater.hpp"

#include <system_error>

#include "foundation/process.hpp"

bool corvelane_auto_update(const std::filesystem::path& dir, const std::string& product,
                           const std::string& version, int64_t updates_until,
                           const UpdaterRunner& run, const PathText& path_text) {
  // The updater is optional and outside the program: whatever goes wrong
  // while consulting it, the program carries on as if it were absent.
  try {
    const std::filesystem::path updater = dir / kUpdaterFileName;
    const std::filesystem::path executable = dir / ("corvelane-" + product);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(updater, ec)) return false;
    const std::vector<std::string> argv = {
        path_text(updater),   "--product",    product,
        "--version",          version,        "--executable",
        path_text(executable), "--updates-until", std::to_string(updates_until),
    };
    return run(argv) == kUpdaterTookOver;
  } catch (...) {
    return false;
  }
}

int run_updater_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return av::kProcessFailed;
  // The updater is named by its path; a bare name would be looked up through
  // PATH and could start some other program of that name.
  std::vector<std::string> command = argv;
  if (command[0].find('/') == std::string::npos) command[0] = "./" + command[0];
  return av::run_process(command, nullptr, nullptr);
}
