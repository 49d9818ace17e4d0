/*
 * Runs a callable in a forked process and brings its text back through a pipe. The constructor
 * forks; the child writes the body's text, or the message of a std::exception it threw, and exits,
 * while the parent keeps the read end for wait. A failed start leaves its reason in start_error_,
 * which wait returns as if it were a report.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "foundation/files.hpp"
#include "support/unprivileged_user.hpp"

namespace av::test {

ChildProcess::ChildProcess(const std::function<std::string()>& body, bool unprivileged) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    start_error_ = "cannot make a pipe";
    return;
  }
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    start_error_ = "cannot fork";
    return;
  }
  if (pid_ == 0) {
    ::close(pipe_fds[0]);
    std::string report;
    // The groups go first: once the user id has changed, the process may no longer change them.
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 ||
         ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
         ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)) {
      report = "cannot switch to the unprivileged user";
    } else {
      try {
        report = body();
      } catch (const std::exception& e) {
        report = std::string("exception: ") + e.what();
      }
    }
    write_all(pipe_fds[1], report);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  report_fd_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() { wait(); }

std::string ChildProcess::wait() {
  if (pid_ <= 0) return start_error_;
  std::string report;
  char buffer[4096];
  for (;;) {
    // Reading to the end comes before waitpid: a child with more text than the pipe holds would
    // block in its write and never exit.
    const ssize_t n = ::read(report_fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<size_t>(n));
  }
  ::close(report_fd_);
  report_fd_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report += " [child ended abnormally, status " + std::to_string(status) + "]";
  }
  // With pid_ at -1, a later wait, the destructor's included, returns this at once.
  start_error_ = "already waited for";
  return report;
}

std::string run_in_child(const std::function<std::string()>& body, bool unprivileged) {
  return ChildProcess(body, unprivileged).wait();
}

}  // namespace av::test
