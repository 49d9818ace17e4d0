// A monitor whose wait for events fails (a failed poll, an event descriptor
// in error) watches nothing any more: it is set up again as at start, and the
// watched tree is scanned again for what changed meanwhile; when that keeps
// failing the mode shows "off", with the reason on standard error.
// The failures come from the monitor's poll seam; the monitor is held to
// inotify on the test's own folder, also as root.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "realtime/realtime.hpp"
#include "realtime_test_access.hpp"
#include "service_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

using namespace std::chrono_literals;

/// Whether `done` holds within `limit`, asked every 10 ms.
bool holds_within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/// Starts `stub` watching `watched` with inotify; fails the test unless it watches.
void start_watching(StubService& stub, const TempDir& watched, const char* name) {
  stub.realtime->set_watch_paths({watched.path().string()});
  ASSERT_TRUE(stub.realtime->start()) << name;
  ASSERT_EQ(stub.realtime->mode(), "watch") << name;
}

/// Whether `stub`'s mode is `mode` within `limit`.
bool mode_within(StubService& stub, const std::string& mode, std::chrono::milliseconds limit) {
  return holds_within([&] { return stub.realtime->mode() == mode; }, limit);
}

struct FailureCase {
  const char* name;
  bool on_descriptor;
  const char* reason;
};

const FailureCase kFailures[] = {
    {"poll error", false, "waiting for inotify events failed: Input/output error"},
    {"descriptor in error", true, "the inotify descriptor reported an error"},
};

// One failure: the monitor is set up again, says so, and watches the folder.
TEST(MonitorFailure, AFailedWaitIsSetUpAgainAndWatches) {
  for (const FailureCase& c : kFailures) {
    TempDir watched;
    StubService stub;
    ASSERT_NO_FATAL_FAILURE(start_watching(stub, watched, c.name));
    ::testing::internal::CaptureStderr();
    RealtimeTestAccess::fail_polls(*stub.realtime, 1, c.on_descriptor);
    // Off at the next wait (within the poll timeout) for the pause, then up again.
    const bool off = mode_within(stub, "off", 3s);
    // Written while no monitor watches: found by the rescan that follows.
    const std::string unseen = (watched / "during the pause").string();
    write_bytes(unseen, "x");
    const bool again = off && mode_within(stub, "watch", 5s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(off) << c.name;
    EXPECT_TRUE(again) << c.name;
    EXPECT_EQ(RealtimeTestAccess::failing_polls_left(*stub.realtime), 0) << c.name;
    EXPECT_EQ(
        err, std::string("Real-time protection: ") + c.reason + "; setting the monitor up again.\n")
        << c.name;

    EXPECT_TRUE(stub.scans.wait_for(unseen, 5000ms)) << c.name;
    EXPECT_EQ(stub.realtime->counters().rescans, 1u) << c.name;
    // The new monitor sees what is written.
    const std::string path = (watched / "later").string();
    write_bytes(path, "x");
    EXPECT_TRUE(stub.scans.wait_for(path, 5000ms)) << c.name;
    EXPECT_TRUE(stub.realtime->running) << c.name;
  }
}

// A failure that comes back at once: after a few set-ups nothing watches, and
// the mode says so until the next start.
TEST(MonitorFailure, AFailureThatKeepsComingShowsOff) {
  for (const FailureCase& c : kFailures) {
    TempDir watched;
    StubService stub;
    ASSERT_NO_FATAL_FAILURE(start_watching(stub, watched, c.name));
    ::testing::internal::CaptureStderr();
    RealtimeTestAccess::fail_polls(*stub.realtime, 1000, c.on_descriptor);
    const bool off = mode_within(stub, "off", 3s);
    // Three set-ups, two pauses of a second, then no further one.
    // The third failure's poll comes before its line; the mode shows "off"
    // only after it.
    const bool given_up =
        off &&
        holds_within([&] { return RealtimeTestAccess::failing_polls_left(*stub.realtime) == 997; },
                     8s) &&
        mode_within(stub, "off", 3s);
    // The rescans that the set-ups after a failure asked for are done.
    const bool rescanned =
        given_up && holds_within(
                        [&] {
                          return stub.realtime->counters().rescans >= 1 &&
                                 !RealtimeTestAccess::rescan_waiting(*stub.realtime);
                        },
                        5s);
    std::this_thread::sleep_for(200ms);
    // Nothing written now is seen, and no further set-up comes meanwhile.
    const std::string unseen = (watched / "unseen").string();
    write_bytes(unseen, "x");
    EXPECT_FALSE(stub.scans.wait_for(unseen, 2500ms)) << c.name;
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(off) << c.name;
    EXPECT_TRUE(given_up) << c.name;
    EXPECT_TRUE(rescanned) << c.name;
    EXPECT_EQ(RealtimeTestAccess::failing_polls_left(*stub.realtime), 997)
        << c.name << ": set up again";
    EXPECT_EQ(stub.realtime->mode(), "off") << c.name;
    EXPECT_TRUE(stub.realtime->running) << c.name << ": the worker still runs";
    const std::string again =
        std::string("Real-time protection: ") + c.reason + "; setting the monitor up again.\n";
    EXPECT_EQ(err, again + again + "Real-time protection is off: " + c.reason + ".\n") << c.name;

    // The next start sets it up afresh.
    RealtimeTestAccess::fail_polls(*stub.realtime, 0, false);
    stub.realtime->stop();
    ASSERT_TRUE(stub.realtime->start()) << c.name;
    EXPECT_EQ(stub.realtime->mode(), "watch") << c.name;
    const std::string seen = (watched / "seen").string();
    write_bytes(seen, "x");
    EXPECT_TRUE(stub.scans.wait_for(seen, 5000ms)) << c.name;
  }
}

}  // namespace
}  // namespace av::test
