/*
 * Spawns a child with its output on pipes and collects what it writes. Output is read only in
 * pump, which read_line, wait_for_output and wait call in a loop, so a child that fills a pipe
 * blocks until one of them runs. A pid or descriptor of -1 means reaped or closed, and the other
 * methods rely on that mark to do nothing.
 */
#include "support/captured_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "foundation/files.hpp"
#include "support/shown_on_failure.hpp"
#include "support/unprivileged_user.hpp"

extern char** environ;

namespace av::test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers refer into `texts`, which must stay alive and unchanged until the spawn. The
// closing null ends the array, as exec requires.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Never negative, because poll would take a negative timeout as waiting forever.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

/// The whole command line: `options.argv` behind the prefixes that switch
/// the user and give the child its own /run.
std::vector<std::string> command_line(const ProcessOptions& options) {
  std::vector<std::string> argv =
      options.unprivileged ? as_unprivileged(options.argv) : options.argv;
  if (options.private_run && ::geteuid() == 0) {
    // Goes in front of the user switch, so the mount still runs as root. The shell receives the
    // program as $0 and its arguments as $@, and exec puts the program in the shell's place.
    argv.insert(argv.begin(), {"unshare", "-m", "--propagation", "private", "sh", "-c",
                               "mount -t tmpfs -o mode=0755 tmpfs /run && exec \"$0\" \"$@\""});
  }
  return argv;
}

/// The child's environment: `options.env`, else this process's own; made
/// usable by the unprivileged user when the child runs as it.
std::vector<std::string> environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  if (options.env) {
    env = *options.env;
  } else {
    for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  }
  return options.unprivileged ? environment_for_unprivileged(std::move(env)) : env;
}

/// The child's command line as one text, for messages.
std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& arg : argv) text += (text.empty() ? "" : " ") + arg;
  return text;
}

}  // namespace

CapturedProcess::CapturedProcess(const ProcessOptions& options)
    : err_(standard_error_shown_on_failure(joined(options.argv))) {
  std::vector<std::string> argv = command_line(options);
  std::vector<std::string> env = environment(options);
  std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env = c_strings(env);

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec keeps the original ends out of the child; the copies made by dup2 lose that
  // flag. Otherwise the child would hold the write end of its own input and never see it end.
  if ((options.piped_input && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      if (fd >= 0) ::close(fd);
    }
    ADD_FAILURE() << "cannot make pipes";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.piped_input) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  const int rc = ::posix_spawnp(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // This process must drop the child's ends: while it held a write end itself, reading would never
  // reach the end of the output.
  if (options.piped_input) ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) {
    // The spawn leaves the pid unspecified on failure, so it is reset before kill or reap could
    // use it.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv.front() << ": " << std::strerror(rc);
  }
}

CapturedProcess::~CapturedProcess() {
  kill();
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
}

void CapturedProcess::send(const std::string& line) {
  if (in_fd_ >= 0) write_all(in_fd_, line + "\n");
}

void CapturedProcess::close_input() { close_fd(in_fd_); }

bool CapturedProcess::pump(int ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  // An interrupted poll also counts as nothing read; the callers' loops try again until their
  // deadline.
  if (::poll(fds, 2, ms) <= 0) return false;
  int* fd_of[2] = {&out_fd_, &err_fd_};
  std::string* text_of[2] = {&out_, err_.get()};
  for (int i = 0; i < 2; ++i) {
    // poll skips negative descriptors. A hang-up without data also passes this test, and the read
    // then returns 0 and closes the pipe.
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
    if (n > 0) {
      text_of[i]->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      close_fd(*fd_of[i]);
    }
  }
  return true;
}

bool CapturedProcess::reap() {
  if (pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  // Forgets the pid at once, since the system may give it to another process. A child ended by
  // SIGKILL (9) yields 128 + 9 = 137.
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

std::string CapturedProcess::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (const size_t end = out_.find('\n', line_start_); end != std::string::npos) {
      std::string line = out_.substr(line_start_, end - line_start_);
      line_start_ = end + 1;
      return line;
    }
    // An unfinished last line is not returned, but it stays in `out_`.
    if (out_fd_ < 0 || Clock::now() >= deadline) return {};
    pump(remaining_ms(deadline));
  }
}

bool CapturedProcess::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Searches from the start of the output, including lines that read_line has already returned.
  while (out_.find(needle) == std::string::npos) {
    if (Clock::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
    pump(20);
  }
  return true;
}

void CapturedProcess::send_signal(int signal) {
  // The guard matters: kill with pid -1 would signal every process this one may signal.
  if (pid_ > 0) ::kill(pid_, signal);
}

int CapturedProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Reaping comes before the deadline check, so a child that has already ended reports its status
  // even with a zero timeout. Pumping in between keeps full pipes from blocking the child; once
  // both are closed it merely sleeps 20 ms.
  while (!reap()) {
    if (Clock::now() >= deadline) {
      kill();
      return -1;
    }
    pump(20);
  }
  // A descendant may still hold the pipes open: read while output keeps coming.
  while ((out_fd_ >= 0 || err_fd_ >= 0) && pump(50)) {
  }
  return status_;
}

void CapturedProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // Blocks until the child is reaped, retrying when a signal interrupts. The exit status is
  // dropped, so `status_` stays as it was.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

CapturedResult run_captured(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  CapturedProcess child(options);
  CapturedResult result;
  result.status = child.wait(timeout);
  result.out = child.out();
  result.err = child.err();
  return result;
}

}  // namespace av::test
