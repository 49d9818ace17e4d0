#include "foundation/internal/start_from_descriptor.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/unique_fd.hpp"

extern char** environ;

namespace av::internal {
namespace {

// Everything the child does before the exec is async-signal-safe: another
// thread of ours may have held a lock (the allocator's) at the fork.

/// `fd` moved above the standard stream numbers (a copy, close-on-exec), so
/// that putting streams on 0, 1 and 2 cannot close it; -1 stays -1.
int above_standard_streams(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

/// Makes `target` a copy of `fd` that survives the exec.
bool put_on(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

/// Puts /dev/null, opened with `flags`, on the stream `target`.
bool null_on(int target, int flags) {
  const int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool placed = put_on(fd, target);
  if (fd != target) ::close(fd);
  return placed;
}

/// Signals as `posix_spawn` leaves them with SETSIGDEF for SIGPIPE: our
/// process ignores SIGPIPE for its sockets, and the child must not inherit
/// that. A handler of ours would run in the child if a signal came before
/// the exec, so handled signals go back to their default first (the exec
/// would do that anyway); only then is every signal unblocked.
void reset_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current;
    // The C library's own signals and SIGKILL/SIGSTOP refuse; they need nothing.
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    if (sig == SIGPIPE || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      ::sigaction(sig, &default_action, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run_child(int program, char* const args[], int stdout_fd, int report) {
  program = above_standard_streams(program);
  report = above_standard_streams(report);
  stdout_fd = above_standard_streams(stdout_fd);
  int failure = EBADF;
  if (program >= 0 && report >= 0 &&
      (stdout_fd >= 0 ? put_on(stdout_fd, STDOUT_FILENO) : null_on(STDOUT_FILENO, O_WRONLY)) &&
      null_on(STDIN_FILENO, O_RDONLY) && null_on(STDERR_FILENO, O_WRONLY)) {
    reset_signals();
    ::fexecve(program, args, environ);
    // A script's interpreter reads it through /dev/fd/N, which a close-on-exec
    // descriptor no longer names: the kernel then refuses with ENOENT. The
    // script, not a binary, keeps the descriptor open while it runs.
    if (errno == ENOENT && ::fcntl(program, F_SETFD, 0) == 0) ::fexecve(program, args, environ);
    failure = errno;
  }
  // Close-on-exec closes `report` when the exec succeeds: the parent reads
  // nothing then, and the reason here when it fails.
  ssize_t ignored = ::write(report, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

/// Collects a child that could not run its program (it exits at once).
void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

pid_t start_from_descriptor(int program, char* const args[], int stdout_fd) {
  if (program < 0) return -1;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  UniqueFd report_read(ends[0]);
  UniqueFd report_write(ends[1]);

  // Blocked across the fork, so that no handler of ours runs in the child
  // before it has put the signals back to their defaults.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) run_child(program, args, stdout_fd, report_write.get());
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  report_write.reset();
  if (pid < 0) return -1;

  int failure = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  // End of file: the exec closed the child's copy, so the program runs.
  if (n == 0) return pid;
  ::kill(pid, SIGKILL);
  reap(pid);
  return -1;
}

}  // namespace av::internal
