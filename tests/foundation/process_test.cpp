#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process.hpp"

namespace av {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string output = "kept";
    EXPECT_EQ(run_process(c.argv, &output, nullptr), c.expected);
    EXPECT_EQ(run_process(c.argv, nullptr, nullptr), c.expected);
    EXPECT_EQ(output, "kept");
  }
}

TEST(RunProcess, CapturesStandardOutputOnly) {
  std::string output;
  ASSERT_EQ(
      run_process({"sh", "-c", "printf 'out\\n'; printf 'err\\n' >&2; exit 4"}, &output, nullptr),
      4);
  EXPECT_EQ(output, "out\n");
}

TEST(RunProcess, ChildHasNullInputAndErrorAndOnlyOnePipeEnd) {
  // Input and error lead to /dev/null; of our pipe the child holds only the
  // write end on its standard output, not the read end as well.
  const std::string script =
      "readlink /proc/$$/fd/0 /proc/$$/fd/2; me=$(readlink /proc/$$/fd/1); n=0; "
      "for f in /proc/$$/fd/*; do [ \"$(readlink $f)\" = \"$me\" ] && n=$((n+1)); done; echo $n";
  std::string output;
  ASSERT_EQ(run_process({"sh", "-c", script}, &output, nullptr), 0);
  EXPECT_EQ(output, "/dev/null\n/dev/null\n1\n");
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
  for (const Case& c : {Case{"about 1 MB", 160000}, Case{"fits the pipe", 9000}}) {
    SCOPED_TRACE(c.name);
    std::string output;
    ASSERT_EQ(run_process({"seq", "1", std::to_string(c.count)}, &output, nullptr), 0);
    EXPECT_EQ(output, numbers(c.count));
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancel{c.delay_ms == 0};
    std::thread setter([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
      cancel = true;
    });
    const auto start = Clock::now();
    std::string output;
    EXPECT_EQ(run_process(c.argv, &output, &cancel), -2);
    EXPECT_LT(seconds_since(start), 10.0);
    setter.join();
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
  const auto old_child = ::signal(SIGCHLD, SIG_IGN);
  const auto start = Clock::now();
  const int result = run_process({"true"}, nullptr, nullptr);
  const double elapsed = seconds_since(start);
  ::signal(SIGCHLD, old_child);
  EXPECT_EQ(result, -1);
  EXPECT_LT(elapsed, 5.0);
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

/// The signal mask named `field` ("SigIgn:", "SigBlk:") from a child's /proc status.
unsigned long long child_signal_mask(const std::string& field) {
  std::string output;
  EXPECT_EQ(run_process({"grep", field, "/proc/self/status"}, &output, nullptr), 0);
  return std::strtoull(output.c_str() + field.size(), nullptr, 16);
}

TEST(RunProcess, ChildStartsWithDefaultSigpipeAndNoBlockedSignals) {
  // Our process ignores SIGPIPE (as the HTTP server will) and this thread blocks SIGTERM.
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, &old_mask);

  const unsigned long long ignored = child_signal_mask("SigIgn:");
  const unsigned long long blocked = child_signal_mask("SigBlk:");

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::signal(SIGPIPE, old_pipe);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(blocked & (1ull << (SIGTERM - 1)), 0u);
}

}  // namespace
}  // namespace av
