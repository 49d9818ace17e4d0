/*
 * Starts a child with its standard input and output on two pipes and exchanges lines with it.
 * Bytes read beyond one line wait in `buffer_` for the next `read_line`. A value of -1 in `pid_`,
 * `in_` or `out_` means there is nothing to reap or close, so `wait`, `kill`, `close_input` and
 * the destructor can follow each other in different orders.
 */
#include "support/piped_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace av::test {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // A passed deadline gives 0, because `poll` takes a negative timeout as no limit.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

PipedProcess::PipedProcess(const std::vector<std::string>& argv) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    ADD_FAILURE() << "pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates lose the close-on-exec flag while the original pipe ends keep it. Otherwise the
  // child would hold the write end of its own input and never see it end.
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  std::vector<char*> args;
  // The pointers lead into the strings of `argv`, which outlive the spawn call.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // The child's ends are closed in this process by now; a write end kept here would hide the end
  // of output from `read_line`.
  in_ = to_child[1];
  out_ = from_child[0];
  if (rc != 0) {
    // The pipe ends stay open after a failed start and are closed by the destructor.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << argv.front();
  }
}

PipedProcess::~PipedProcess() {
  kill();
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

void PipedProcess::send(const std::string& line) {
  const std::string bytes = line + "\n";
  size_t done = 0;
  while (in_ >= 0 && done < bytes.size()) {
    // A pipe may take only part of the bytes, so the loop goes on from `done`.
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string PipedProcess::read_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Buffered lines come first, without polling: "ab\ncd" returns "ab" and keeps "cd". Text
    // without a line break is never returned, even when the output ends.
    if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    pollfd fd = {out_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char chunk[4096];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void PipedProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int PipedProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    // The child is checked before the deadline, so a limit of zero still notices one that has
    // exited.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A reaped pid may be given to another process, so it is forgotten before `kill` could
      // signal it.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

void PipedProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace av::test
