#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace av::test {

/// Runs a body in a forked child while the test goes on. The body answers a
/// text, by convention empty when all went well. With `unprivileged`, a child
/// of root first becomes user and group `kUnprivilegedId` (unprivileged_user.hpp) without
/// supplementary groups; other users stay who they are. The child ends with
/// _exit, so nothing of the test framework runs twice.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<std::string()>& body, bool unprivileged = false);
  /// Waits for the child if `wait` was not called.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  /// Waits for the child's end: the body's text, or what ended it abnormally.
  std::string wait();

 private:
  pid_t pid_ = -1;
  int report_fd_ = -1;
  std::string start_error_;
};

/// Runs `body` in a child as `ChildProcess` does and waits for its text.
std::string run_in_child(const std::function<std::string()>& body, bool unprivileged = false);

}  // namespace av::test
