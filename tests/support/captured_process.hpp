#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace av::test {

/// User and group id of the unprivileged runs ("nobody").
inline constexpr int kNobodyId = 65534;

/// How to start a child program.
struct ProcessOptions {
  /// The program (looked up through this process's PATH) and its arguments.
  std::vector<std::string> argv;
  /// The child's whole environment, "NAME=value" each; nothing is inherited.
  std::vector<std::string> env;
  /// Working folder; empty keeps this process's.
  std::filesystem::path cwd;
  /// Run as `kNobodyId` through setpriv when this process is root (as any
  /// other user the child already runs unprivileged).
  bool unprivileged = false;
  /// Give the child an empty /run of its own (a private mount namespace)
  /// when this process is root, so that locks and status files that other
  /// instances keep there neither reach nor disturb it.
  bool private_run = false;
};

/// A child program with its standard output and error captured. Ended by its
/// pid (SIGKILL) when the object goes while it still runs.
class CapturedProcess {
 public:
  explicit CapturedProcess(const ProcessOptions& options);
  ~CapturedProcess();
  CapturedProcess(const CapturedProcess&) = delete;
  CapturedProcess& operator=(const CapturedProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Reads output until standard output holds `needle` or `timeout` passes.
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout);
  /// Sends `signal` to the child.
  void send_signal(int signal);
  /// Waits for the end of the child, reading its output: its exit status,
  /// 128 + the signal that ended it, or -1 after `timeout` (it is then killed).
  int wait(std::chrono::milliseconds timeout);
  /// Whether the child has ended (reaped by `wait`).
  bool ended() const { return pid_ < 0; }

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  /// Reads what is ready on both pipes, waiting at most `ms` milliseconds;
  /// false when nothing came in that time.
  bool pump(int ms);
  /// Reaps the child when it has ended; its status then goes to `status_`.
  bool reap();

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
  std::string out_;
  std::string err_;
};

/// What a child that ran to its end printed and answered.
struct CapturedResult {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs the child to its end (killed after `timeout`).
CapturedResult run_captured(const ProcessOptions& options,
                            std::chrono::milliseconds timeout = std::chrono::seconds(60));

/// Gives `path` and everything below it to `kNobodyId` (when root), so that an
/// unprivileged child can use it.
void give_to_nobody(const std::filesystem::path& path);

}  // namespace av::test
