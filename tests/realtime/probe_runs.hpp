#pragma once

// Runs of the real-time probe (tests/realtime/probe) as the tests start them:
// with a timeout, and for fanotify as root in a private mount namespace whose
// service marks only the file systems the script made.

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/process.hpp"
#include "support/captured_process.hpp"
#include "support/probe_folder.hpp"

namespace av::test {

/// Longest run of one probe script; it is ended by its process id past this.
inline constexpr auto kProbeTimeout = std::chrono::seconds(30);

/// What one probe run printed (its output lines and its errors) and its exit
/// status (-1 when it outlived the timeout).
struct ProbeRun {
  std::vector<std::string> lines;
  std::string err;
  int status = 0;
};

/// Runs `argv`, ending it by its pid (SIGKILL) when it outlives the timeout.
inline ProbeRun run_with_timeout(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.argv = argv;
  const CapturedResult result = run_captured(options, kProbeTimeout);
  ProbeRun run;
  run.status = result.status;
  run.err = result.err;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) run.lines.push_back(line);
  return run;
}

/// Why fanotify runs cannot happen here, or empty when they can.
inline std::string fanotify_unavailable() {
  if (::geteuid() != 0) return "fanotify needs root";
  std::string output;
  if (run_process({"unshare", "-m", "--propagation", "private", "true"}, &output, nullptr) != 0) {
    return "no private mount namespace can be made (unshare -m failed)";
  }
  return {};
}

/// Why the unprivileged user cannot make a user and mount namespace of its
/// own here, or empty when it can (unprivileged user namespaces turned off, or
/// a chroot, where the kernel refuses them even to root).
inline std::string user_namespaces_unavailable() {
  std::string output;
  if (run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "unshare", "--user", "--mount",
                   "true"},
                  &output, nullptr) != 0) {
    return "the unprivileged user cannot make a user namespace here";
  }
  return {};
}

/// Runs a probe script as root in a private mount namespace with a fresh
/// tmpfs on /tmp, whose service marks only file systems all of whose mounts
/// lie below /tmp (that tmpfs and those the script mounts there): the file
/// systems of the machine, its root first, stay unmarked.
inline ProbeRun run_in_namespace(const ProbeFolder& folder, const std::vector<std::string>& script) {
  std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "env", "-i",
                                   "AV_DATA_DIR=/tmp/data", "HOME=/tmp/home", folder.probe().string(),
                                   "privatetmp", "marksonly /tmp", "mkdir /tmp/t"};
  argv.insert(argv.end(), script.begin(), script.end());
  return run_with_timeout(argv);
}

}  // namespace av::test
