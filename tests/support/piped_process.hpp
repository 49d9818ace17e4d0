#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace av::test {

/// A child process with its standard input and output on pipes (standard error
/// stays the test's). It is ended by its pid (SIGKILL) and reaped when the
/// object goes, so no test leaves a process behind.
class PipedProcess {
 public:
  /// Starts `argv` (looked up through PATH); fails the test when it cannot.
  explicit PipedProcess(const std::vector<std::string>& argv);
  ~PipedProcess();
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Writes `line` and a line break to the child's input.
  void send(const std::string& line);
  /// The next line of output without its line break; empty when `limit`
  /// passes first or the output ends.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Closes the child's input (a child reading it sees its end).
  void close_input();
  /// Waits up to `limit` for the child to exit; its exit status, or -1 when it
  /// is still running or was ended by a signal.
  int wait(std::chrono::milliseconds limit);
  /// Ends the child by pid and reaps it; nothing when it has already been reaped.
  void kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace av::test
