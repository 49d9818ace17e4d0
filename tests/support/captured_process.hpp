#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::test {

/// How to start a child program.
struct ProcessOptions {
  /// The program (looked up through this process's PATH) and its arguments.
  std::vector<std::string> argv;
  /// The child's whole environment, "NAME=value" each; unset, the child
  /// inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  /// Working folder; empty keeps this process's.
  std::filesystem::path cwd;
  /// Run as `kUnprivilegedId` (see unprivileged_user.hpp) when this process is
  /// root (as any other user the child already runs unprivileged).
  bool unprivileged = false;
  /// Give the child an empty /run of its own (a private mount namespace)
  /// when this process is root, so that locks and status files that other
  /// instances keep there neither reach nor disturb it.
  bool private_run = false;
  /// Standard input on a pipe that `send` writes and `close_input` ends;
  /// otherwise the child reads /dev/null.
  bool piped_input = false;
};

/// A child program with its standard output and error captured, and its
/// standard input on a pipe when asked for. Ended by its pid (SIGKILL) and
/// reaped when the object goes while it still runs, so no test leaves a
/// process behind. A failing assertion of the test also prints what the
/// child wrote to its standard error (support/shown_on_failure.hpp).
class CapturedProcess {
 public:
  /// Starts the child; fails the test when it cannot.
  explicit CapturedProcess(const ProcessOptions& options);
  ~CapturedProcess();
  CapturedProcess(const CapturedProcess&) = delete;
  CapturedProcess& operator=(const CapturedProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Writes `line` and a line break to the child's input (`piped_input`).
  void send(const std::string& line);
  /// Closes the child's input (a child reading it sees its end).
  void close_input();
  /// The next line of standard output without its line break; empty when
  /// `timeout` passes first or the output ends.
  std::string read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Reads output until standard output holds `needle` or `timeout` passes.
  bool wait_for_output(std::string_view needle, std::chrono::milliseconds timeout);
  /// Sends `signal` to the child.
  void send_signal(int signal);
  /// Waits for the end of the child, reading its output: its exit status,
  /// 128 + the signal that ended it, or -1 after `timeout` (it is then killed).
  int wait(std::chrono::milliseconds timeout);
  /// Ends the child by its pid (SIGKILL) and reaps it; nothing when it has
  /// already been reaped.
  void kill();
  /// Whether the child has ended (reaped by `wait` or `kill`).
  bool ended() const { return pid_ < 0; }

  /// Everything the child wrote so far (`read_line` does not consume it).
  const std::string& out() const { return out_; }
  const std::string& err() const { return *err_; }

 private:
  /// Reads what is ready on both pipes, waiting at most `ms` milliseconds;
  /// false when nothing came in that time.
  bool pump(int ms);
  /// Reaps the child when it has ended; its status then goes to `status_`.
  bool reap();

  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int status_ = -1;
  std::string out_;
  std::shared_ptr<std::string> err_;
  /// Where the next `read_line` starts in `out_`.
  size_t line_start_ = 0;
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

}  // namespace av::test
