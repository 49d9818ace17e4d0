#include "foundation/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "foundation/internal/start_from_descriptor.hpp"
#include "foundation/unique_fd.hpp"

extern char** environ;

namespace av {
namespace {

/// How long one wait for output or for the child's end lasts.
constexpr int kPollMs = 50;
/// Bytes read from the pipe at a time.
constexpr size_t kReadChunk = 64 * 1024;
/// Drain budget when F_GETPIPE_SZ is unavailable (the kernel's largest default).
constexpr size_t kFallbackPipeCapacity = 1024 * 1024;

/// posix_spawn attributes and file actions, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void sleep_poll_interval() {
  timespec left{0, kPollMs * 1000L * 1000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

enum class ReadResult { Data, Interrupted, Empty, End };

/// Captured output: appended up to `kMaxCapturedBytes` (counted from where
/// the call began), and dropped past that or when memory runs out.
struct Capture {
  std::string& text;
  size_t start = text.size();
  bool full = false;
  /// Bytes read, kept or not.
  size_t seen = 0;

  void add(const char* data, size_t size) {
    seen += size;
    if (full) return;
    const size_t room = kMaxCapturedBytes - (text.size() - start);
    try {
      text.append(data, std::min(size, room));
    } catch (const std::bad_alloc&) {
      full = true;
    } catch (const std::length_error&) {
      full = true;
    }
    if (size >= room) full = true;
  }
};

ReadResult read_chunk(int fd, Capture& output) {
  char buffer[kReadChunk];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    output.add(buffer, static_cast<size_t>(n));
    return ReadResult::Data;
  }
  if (n < 0 && errno == EINTR) return ReadResult::Interrupted;
  if (n < 0 && errno == EAGAIN) return ReadResult::Empty;
  return ReadResult::End;
}

/// Reads what the pipe holds once the child has ended, without blocking. A
/// grandchild may still hold the write end and keep writing, so at most one
/// pipe capacity is taken: all the child itself can have left behind.
void drain(int fd, Capture& output) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  const size_t budget = capacity > 0 ? static_cast<size_t>(capacity) : kFallbackPipeCapacity;
  const size_t before = output.seen;
  while (output.seen - before < budget) {
    const ReadResult result = read_chunk(fd, output);
    if (result == ReadResult::End || result == ReadResult::Empty) break;
  }
}

/// Waits for the child on a way out that did not (an unforeseen failure), so
/// that no zombie is left behind: it is killed first, since nobody waits for
/// its result any more.
struct ChildReaper {
  pid_t pid;
  bool reaped = false;
  ~ChildReaper() {
    if (reaped) return;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
};

/// Standard streams of the child: stdout to the pipe's write end (or
/// /dev/null), stdin and stderr on /dev/null. The dup comes first, so that a
/// pipe end numbered 0 or 2 is copied before that number is reused.
bool prepare_streams(SpawnSetup& setup, int pipe_write) {
  auto* actions = &setup.actions;
  if (pipe_write >= 0) {
    if (posix_spawn_file_actions_adddup2(actions, pipe_write, STDOUT_FILENO) != 0) return false;
  } else if (posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) !=
             0) {
    return false;
  }
  return posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
         posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
}

/// The child starts with SIGPIPE at its default (our process ignores it for
/// its sockets) and with no signal blocked, so that SIGTERM reaches it.
bool prepare_signals(SpawnSetup& setup) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t unblocked;
  sigemptyset(&unblocked);
  return posix_spawnattr_setsigdefault(&setup.attr, &defaults) == 0 &&
         posix_spawnattr_setsigmask(&setup.attr, &unblocked) == 0 &&
         posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0;
}

/// Starts `args` by name (through PATH unless it holds a slash); -1 when it
/// cannot be started.
pid_t start_by_name(char* const args[], int stdout_fd) {
  SpawnSetup setup;
  if (!prepare_streams(setup, stdout_fd) || !prepare_signals(setup)) return -1;
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args, environ) != 0) return -1;
  return pid;
}

/// `run_process` and `run_opened_program`: the program of `program` when it
/// is a descriptor, else `argv[0]` by name.
int run_and_wait(int program, const std::vector<std::string>& argv, std::string* output,
                 const std::atomic<bool>* cancel) {
  if (argv.empty()) return kProcessFailed;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // Close-on-exec, so that children started by other threads meanwhile do not
  // inherit the write end and keep the pipe open.
  UniqueFd pipe_read, pipe_write;
  if (output != nullptr) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return kProcessFailed;
    pipe_read.reset(ends[0]);
    pipe_write.reset(ends[1]);
  }

  const pid_t pid = program >= 0
                        ? internal::start_from_descriptor(program, args.data(), pipe_write.get())
                        : start_by_name(args.data(), pipe_write.get());
  if (pid < 0) return kProcessFailed;
  pipe_write.reset();

  ChildReaper reaper{pid};
  std::string discarded;
  Capture capture{output ? *output : discarded};
  bool signalled = false;
  int status = 0;
  for (;;) {
    if (cancel != nullptr && !signalled && cancel->load()) {
      ::kill(pid, SIGTERM);
      signalled = true;
    }
    if (pipe_read.valid()) {
      pollfd pfd{pipe_read.get(), POLLIN, 0};
      // POLLHUP and POLLERR also end up in read(), which then reports the end.
      if (::poll(&pfd, 1, kPollMs) > 0 && read_chunk(pipe_read.get(), capture) == ReadResult::End) {
        pipe_read.reset();
      }
    } else {
      sleep_poll_interval();
    }
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    // ECHILD: someone else reaped the child; its status is gone for good.
    if (done < 0 && errno != EINTR) {
      reaper.reaped = true;
      return kProcessFailed;
    }
  }
  reaper.reaped = true;
  if (pipe_read.valid()) drain(pipe_read.get(), capture);

  if (signalled) return kProcessCancelled;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return kProcessFailed;
}

}  // namespace

int run_process(const std::vector<std::string>& argv, std::string* output,
                const std::atomic<bool>* cancel) {
  return run_and_wait(-1, argv, output, cancel);
}

int run_opened_program(int program, const std::vector<std::string>& argv, std::string* output,
                       const std::atomic<bool>* cancel) {
  // No descriptor: nothing that was checked, so nothing runs.
  if (program < 0) return kProcessFailed;
  return run_and_wait(program, argv, output, cancel);
}

void spawn_detached(const std::vector<std::string>& argv) {
  try {
    std::thread([argv] { run_process(argv, nullptr, nullptr); }).detach();
  } catch (const std::system_error&) {
    // No thread could be made: the program is not started, as if it had failed.
  }
}

}  // namespace av
