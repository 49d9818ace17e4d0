#include "support/captured_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

namespace av::test {
namespace {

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

}  // namespace

CapturedProcess::CapturedProcess(const ProcessOptions& options) {
  std::vector<std::string> argv;
  if (options.private_run && ::geteuid() == 0) {
    argv = {"unshare",
            "-m",
            "--propagation",
            "private",
            "sh",
            "-c",
            "mount -t tmpfs -o mode=0755 tmpfs /run && exec \"$0\" \"$@\""};
  }
  if (options.unprivileged && ::geteuid() == 0) {
    argv.insert(argv.end(), {"setpriv", "--reuid=" + std::to_string(kNobodyId),
                             "--regid=" + std::to_string(kNobodyId), "--clear-groups"});
  }
  argv.insert(argv.end(), options.argv.begin(), options.argv.end());
  std::vector<std::string> env = options.env;
  std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env = c_strings(env);
  const std::string cwd = options.cwd.string();

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot make pipes";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // The child: its standard streams, its folder, then the program.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execvpe(c_argv[0], c_argv.data(), c_env.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (pid_ < 0) ADD_FAILURE() << "fork failed";
}

CapturedProcess::~CapturedProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  close_fd(out_fd_);
  close_fd(err_fd_);
}

bool CapturedProcess::pump(int ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  if (::poll(fds, 2, ms) <= 0) return false;
  int* fd_of[2] = {&out_fd_, &err_fd_};
  std::string* text_of[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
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
  pid_ = -1;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

bool CapturedProcess::wait_for_output(std::string_view needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return false;
    pump(20);
  }
  return true;
}

void CapturedProcess::send_signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int CapturedProcess::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reap()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    pump(20);
  }
  // A descendant may still hold the pipes open: read while output keeps coming.
  while ((out_fd_ >= 0 || err_fd_ >= 0) && pump(50)) {
  }
  return status_;
}

CapturedResult run_captured(const ProcessOptions& options, std::chrono::milliseconds timeout) {
  CapturedProcess child(options);
  CapturedResult result;
  result.status = child.wait(timeout);
  result.out = child.out();
  result.err = child.err();
  return result;
}

void give_to_nobody(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  std::error_code ec;
  ::lchown(path.c_str(), kNobodyId, kNobodyId);
  for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    ::lchown(it->path().c_str(), kNobodyId, kNobodyId);
  }
}

}  // namespace av::test
