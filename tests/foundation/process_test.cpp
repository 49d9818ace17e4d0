#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process.hpp"
#include "foundation/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace av {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

/// `argv[0]` as execvp finds it: itself when it holds a slash, else the first
/// executable of that name in a PATH folder; empty when there is none.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/bin:/usr/bin");
  for (std::string folder; std::getline(path, folder, ':');) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

/// `run_opened_program` on a descriptor of the program that `argv[0]` names.
int run_through_descriptor(const std::vector<std::string>& argv, std::string* output,
                           const std::atomic<bool>* cancel) {
  UniqueFd program;
  if (!argv.empty()) {
    program.reset(::open(find_program(argv[0]).c_str(), O_PATH | O_CLOEXEC));
  }
  return run_opened_program(program.get(), argv, output, cancel);
}

/// The two ways a child starts: by name and through a descriptor of its file.
struct Start {
  const char* name;
  int (*run)(const std::vector<std::string>&, std::string*, const std::atomic<bool>*);
};
const Start kStarts[] = {{"by name", run_process},
                         {"through a descriptor", run_through_descriptor}};

TEST(RunProcess, AnswersExitStatusOrFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int expected;
  };
  const std::vector<Case> cases = {
      {"empty command line", {}, -1},
      {"missing program on PATH", {"corvelane-no-such-program"}, -1},
      {"missing program by path", {"/nonexistent/program"}, -1},
      {"exit status 0", {"true"}, 0},
      {"exit status 3", {"sh", "-c", "exit 3"}, 3},
      {"exit status 255", {"sh", "-c", "exit 255"}, 255},
      {"killed by a signal", {"sh", "-c", "kill -KILL $$"}, -1},
      {"terminated by SIGTERM without a cancel", {"sh", "-c", "kill -TERM $$"}, -1},
  };
  for (const Start& start : kStarts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(start.name) + ": " + c.name);
      std::string output = "kept";
      EXPECT_EQ(start.run(c.argv, &output, nullptr), c.expected);
      EXPECT_EQ(start.run(c.argv, nullptr, nullptr), c.expected);
      EXPECT_EQ(output, "kept");
    }
  }
}

TEST(RunProcess, CapturesStandardOutputOnly) {
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    std::string output;
    ASSERT_EQ(
        start.run({"sh", "-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 4"}, &output, nullptr),
        4);
    EXPECT_EQ(output, "out\n");
  }
}

TEST(RunProcess, ChildHasNullInputAndErrorAndOnlyOnePipeEnd) {
  // Input and error lead to /dev/null; of our pipe the child holds only the
  // write end on its standard output, not the read end as well.
  const std::string script =
      "readlink /proc/$$/fd/0 /proc/$$/fd/2; me=$(readlink /proc/$$/fd/1); n=0; "
      "for f in /proc/$$/fd/*; do [ \"$(readlink $f)\" = \"$me\" ] && n=$((n+1)); done; echo $n";
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    std::string output;
    ASSERT_EQ(start.run({"sh", "-c", script}, &output, nullptr), 0);
    EXPECT_EQ(output, "/dev/null\n/dev/null\n1\n");
  }
}

/// "1\n2\n...count\n", built here independently of the child.
std::string numbers(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + "\n";
  return text;
}

TEST(RunProcess, CapturesLargeOutputWhole) {
  struct Case {
    const char* name;
    int count;
  };
  // 160,000 lines are 1,008,895 bytes, far more than a pipe holds; 9,000 lines
  // (43,893 bytes) fit in the pipe, so the child may end before we read any.
  for (const Start& start : kStarts) {
    for (const Case& c : {Case{"about 1 MB", 160000}, Case{"fits the pipe", 9000}}) {
      SCOPED_TRACE(std::string(start.name) + ": " + c.name);
      std::string output;
      ASSERT_EQ(start.run({"seq", "1", std::to_string(c.count)}, &output, nullptr), 0);
      EXPECT_EQ(output, numbers(c.count));
    }
  }
}

// A child that writes more than is kept runs to its end: the rest is read
// and dropped, and what is kept is appended to what the text held.
TEST(RunProcess, CaptureIsBoundedAndTheChildIsDrained) {
  std::string output = "before:";
  ASSERT_EQ(run_process({"head", "-c", "20M", "/dev/zero"}, &output, nullptr), 0);
  ASSERT_EQ(output.size(), 7 + kMaxCapturedBytes);
  EXPECT_EQ(output.substr(0, 7), "before:");
  EXPECT_EQ(output.find_first_not_of('\0', 7), std::string::npos);
}

TEST(RunProcess, CancelSendsSigtermAndAnswersCancelled) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int delay_ms;  // before the flag is set
  };
  const std::vector<Case> cases = {
      {"sleeping program", {"sleep", "30"}, 150},
      // Ends with status 0 on SIGTERM: still cancelled.
      {"program that traps SIGTERM",
       {"sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.05; done"},
       300},
      {"flag set before the start", {"sleep", "30"}, 0},
  };
  for (const Start& start : kStarts) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(start.name) + ": " + c.name);
      std::atomic<bool> cancel{c.delay_ms == 0};
      std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
        cancel = true;
      });
      const auto began = Clock::now();
      std::string output;
      EXPECT_EQ(start.run(c.argv, &output, &cancel), -2);
      EXPECT_LT(seconds_since(began), 10.0);
      setter.join();
    }
  }
}

TEST(RunProcess, UnsetCancelFlagChangesNothing) {
  std::atomic<bool> cancel{false};
  std::string output;
  EXPECT_EQ(run_process({"sh", "-c", "echo done; exit 5"}, &output, &cancel), 5);
  EXPECT_EQ(output, "done\n");
}

TEST(RunProcess, ChildReapedElsewhereEndsTheWait) {
  // With SIGCHLD ignored the kernel reaps children itself; waitpid then fails
  // with ECHILD and the status is gone for good.
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    const auto old_child = ::signal(SIGCHLD, SIG_IGN);
    const auto began = Clock::now();
    const int result = start.run({"true"}, nullptr, nullptr);
    const double elapsed = seconds_since(began);
    ::signal(SIGCHLD, old_child);
    EXPECT_EQ(result, -1);
    EXPECT_LT(elapsed, 5.0);
  }
}

/// The first line of `output` that is a whole number (a pid printed by the child).
pid_t first_pid(const std::string& output) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos)
      return std::stoi(line);
  }
  return 0;
}

TEST(RunProcess, GrandchildHoldingThePipeDoesNotBlock) {
  struct Case {
    const char* name;
    const char* script;
  };
  // The child ends at once; a grandchild keeps the pipe's write end, idle or writing without pause.
  const std::vector<Case> cases = {
      {"idle grandchild", "echo start; sleep 30 & echo $!; exit 0"},
      {"grandchild writing for ever", "echo start; yes & echo $!; exit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    std::string output;
    EXPECT_EQ(run_process({"sh", "-c", c.script}, &output, nullptr), 0);
    EXPECT_LT(seconds_since(start), 5.0);
    EXPECT_TRUE(output.starts_with("start\n")) << output.substr(0, 100);
    const pid_t grandchild = first_pid(output);
    ASSERT_GT(grandchild, 0);
    ::kill(grandchild, SIGKILL);
  }
}

/// The signal mask named `field` ("SigIgn:", "SigBlk:") from the /proc
/// status of a child started by `start`.
unsigned long long child_signal_mask(const Start& start, const std::string& field) {
  std::string output;
  EXPECT_EQ(start.run({"grep", field, "/proc/self/status"}, &output, nullptr), 0);
  return std::strtoull(output.c_str() + field.size(), nullptr, 16);
}

TEST(RunProcess, ChildStartsWithDefaultSigpipeAndNoBlockedSignals) {
  // Our process ignores SIGPIPE (as the HTTP server will) and this thread blocks SIGTERM.
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    const unsigned long long ignored = child_signal_mask(start, "SigIgn:");
    const unsigned long long blocked = child_signal_mask(start, "SigBlk:");
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(blocked & (1ull << (SIGTERM - 1)), 0u);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
}

/// Writes `content` to `path` with mode `mode`.
void write_program(const std::filesystem::path& path, const std::string& content,
                   std::filesystem::perms mode = std::filesystem::perms::owner_all) {
  test::write_bytes(path, content);
  std::filesystem::permissions(path, mode);
}

/// Opens `path` as `run_opened_program` expects (O_PATH, close-on-exec).
UniqueFd open_program(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_PATH | O_CLOEXEC));
}

// What runs is the file that was opened: a script or a binary put in its
// place afterwards, under the same name, does not.
TEST(RunOpenedProgram, RunsTheOpenedFileWhateverItsNameLeadsToNow) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::vector<std::string> argv;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a shell script",
       [](const auto& path) { write_program(path, "#!/bin/sh\necho opened\n"); },
       {"prog"},
       "opened\n"},
      {"a binary",
       [](const auto& path) { std::filesystem::copy_file(find_program("echo"), path); },
       {"echo", "opened"},
       "opened\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.make(dir / "prog");
    const UniqueFd program = open_program(dir / "prog");
    ASSERT_TRUE(program.valid());
    write_program(dir / "other", "#!/bin/sh\necho swapped\n");
    std::filesystem::rename(dir / "other", dir / "prog");

    std::string output;
    EXPECT_EQ(run_opened_program(program.get(), c.argv, &output, nullptr), 0);
    EXPECT_EQ(output, c.expected);
  }
}

// A program that cannot be started answers -1, like a missing one by name,
// never the status of a child that failed to become it.
TEST(RunOpenedProgram, WhatCannotRunAnswersFailure) {
  struct Case {
    const char* name;
    std::function<UniqueFd(const test::TempDir&)> open;
  };
  const std::vector<Case> cases = {
      {"no descriptor", [](const auto&) { return UniqueFd(); }},
      {"a file no one may run",
       [](const auto& dir) {
         write_program(dir / "prog", "#!/bin/sh\nexit 0\n", std::filesystem::perms::owner_read);
         return open_program(dir / "prog");
       }},
      {"a folder", [](const auto& dir) { return open_program(dir.path()); }},
      {"a script whose interpreter is missing",
       [](const auto& dir) {
         write_program(dir / "prog", "#!/nonexistent/interpreter\n");
         return open_program(dir / "prog");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const UniqueFd program = c.open(dir);
    std::string output = "kept";
    EXPECT_EQ(run_opened_program(program.get(), {"prog"}, &output, nullptr), -1);
    EXPECT_EQ(output, "kept");
  }
}

// A binary does not keep the descriptor it was started through (only a
// script needs it, to be read by its interpreter).
TEST(RunOpenedProgram, BinaryKeepsNoDescriptorOfItself) {
  const std::string sh = std::filesystem::canonical(find_program("sh")).string();
  const UniqueFd program = open_program(sh);
  ASSERT_TRUE(program.valid());
  std::string output;
  ASSERT_EQ(run_opened_program(program.get(),
                               {"sh", "-c", "for f in /proc/$$/fd/*; do readlink $f; done; exit 0"},
                               &output, nullptr),
            0);
  EXPECT_EQ(output.find(sh + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("/dev/null\n"), std::string::npos) << output;
}

// With our standard streams closed, the program's descriptor and the pipe
// take the numbers 0 to 2; setting up the child's streams must not close
// them.
TEST(RunOpenedProgram, DescriptorsOnTheStandardNumbersSurvive) {
  test::TempDir dir;
  write_program(dir / "prog", "#!/bin/sh\necho started; readlink /proc/$$/fd/0 /proc/$$/fd/2\n");
  int saved[3];
  for (int fd = 0; fd < 3; ++fd) saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  for (int fd = 0; fd < 3; ++fd) ::close(fd);
  int program_number;
  std::string output;
  int result;
  {
    const UniqueFd program = open_program(dir / "prog");
    program_number = program.get();
    result = run_opened_program(program.get(), {"prog"}, &output, nullptr);
  }
  for (int fd = 0; fd < 3; ++fd) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  EXPECT_EQ(program_number, 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(output, "started\n/dev/null\n/dev/null\n");
}

}  // namespace
}  // namespace av
