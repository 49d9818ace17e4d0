// Switching real-time protection on and off while the page reads the state:
// the switch is carried out without the application's state lock, and
// switches that overlap end in the state the last setting asks for.
//
// The monitor runs in this process, so it is held to inotify on the test's
// own folder even as root (the application acts as a user, and the monitor
// is forced off fanotify): it never watches or quarantines anything else.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/app_fixture.hpp"
#include "realtime/realtime.hpp"
#include "realtime/realtime_test_access.hpp"
#include "scan/scanner.hpp"

namespace av::test {
namespace {

using namespace std::chrono_literals;

/// Holds every thread that enters it until it is opened.
class Gate {
 public:
  void enter() {
    std::unique_lock lock(mutex_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  /// Waits until a thread has entered; false after 20 s.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return entered_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

/// An owner whose monitor watches only its home folder through inotify, with
/// "realtime" as given; no schedule, no update, no automatic quarantine.
class WatchingApp {
 public:
  explicit WatchingApp(bool realtime) : app(folders.environment()) {
    RealtimeTestAccess::inotify_only(*app.realtime);
    folders.write_settings({{"realtime", realtime},
                            {"watch_paths", {folders.home().string()}},
                            {"schedule", "off"},
                            {"auto_update", false},
                            {"auto_quarantine", false}});
    app.start(false, false);
  }

  /// Makes the monitor's reports of detections wait at `gate`, as a report
  /// copying a large file into the quarantine would; the monitor's stop waits
  /// for its reports.
  void hold_reports_at(Gate& gate) {
    app.realtime->on_event = [this, &gate](const RealtimeEvent& event) {
      gate.enter();
      app.emit_realtime(event);
    };
    Threat threat;
    threat.path = (folders.home() / "found.com").string();
    threat.verdict = Verdict::Malware;
    RealtimeTestAccess::report_detached(*app.realtime, threat.path, threat, false);
  }

  AppFolders folders;
  App app;
};

/// Whether the settings of an update carrying the threshold `threshold` have
/// been merged: they reach the scanner under its own lock, so asking never
/// waits for the application's state lock, which a fault may keep held.
bool merged(const App& app, double threshold) {
  return eventually([&] {
    std::lock_guard lock(app.scanner->mutex);
    return app.scanner->options.malware_threshold == threshold;
  });
}

/// What the page's state and scan polls read, each on a thread of its own.
struct StateReads {
  explicit StateReads(const App& app)
      : settings(std::async(std::launch::async, [&app] { return app.settings(); })),
        protection(std::async(std::launch::async, [&app] { return app.protection_status(); })),
        scan(std::async(std::launch::async, [&app] { return app.scan_status(); })) {}

  /// Whether all three answered within 10 s.
  bool answered() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    return settings.wait_until(deadline) == std::future_status::ready &&
           protection.wait_until(deadline) == std::future_status::ready &&
           scan.wait_until(deadline) == std::future_status::ready;
  }

  std::future<nlohmann::json> settings;
  std::future<nlohmann::json> protection;
  std::future<nlohmann::json> scan;
};

TEST(MonitorSwitch, StopWaitingForAReportLeavesTheStateReadable) {
  WatchingApp rig(true);
  ASSERT_TRUE(rig.app.realtime->running);
  Gate gate;
  rig.hold_reports_at(gate);
  ASSERT_TRUE(gate.wait_entered());

  std::atomic<bool> switched{false};
  std::thread switcher([&] {
    rig.app.set_realtime(false);
    switched = true;
  });
  // The stop has begun once the monitor no longer counts as running; it now
  // waits for the held report.
  EXPECT_TRUE(eventually([&] { return !rig.app.realtime->running; }));
  StateReads reads(rig.app);
  EXPECT_TRUE(reads.answered());
  EXPECT_FALSE(switched);

  gate.open();
  switcher.join();
  EXPECT_EQ(reads.settings.get()["realtime"], false);
  EXPECT_EQ(reads.scan.get()["state"], "");
  EXPECT_EQ(rig.app.protection_status()["mode"], "off");
  EXPECT_EQ(rig.app.protection_status()["recent"].size(), 1u);
}

TEST(MonitorSwitch, StartWaitingForTheMonitorLeavesTheStateReadable) {
  WatchingApp rig(true);
  Gate gate;
  rig.hold_reports_at(gate);
  ASSERT_TRUE(gate.wait_entered());
  // A stop that waits for the held report keeps the monitor's own lifecycle
  // busy, so the start that the next switch makes waits behind it.
  std::thread stopper([&] { rig.app.realtime->stop(); });
  ASSERT_TRUE(eventually([&] { return !rig.app.realtime->running; }));

  std::atomic<bool> switched{false};
  std::thread switcher([&] {
    rig.app.update_settings({{"realtime", true}, {"ai_threshold", 0.7}});
    switched = true;
  });
  // The update is in memory; its switch of the monitor is held.
  EXPECT_TRUE(merged(rig.app, 0.7));
  StateReads reads(rig.app);
  EXPECT_TRUE(reads.answered());
  EXPECT_FALSE(switched);

  gate.open();
  stopper.join();
  switcher.join();
  EXPECT_TRUE(rig.app.realtime->running);
  EXPECT_EQ(rig.app.protection_status()["mode"], "watch");
}

TEST(MonitorSwitch, OverlappingSwitchesEndInTheLastSetting) {
  // Each case: switched off by a stop that a report holds, then these
  // settings one after the other while it is held.
  const std::vector<std::vector<bool>> cases = {{true}, {true, false}, {true, false, true}};
  for (const std::vector<bool>& settings : cases) {
    SCOPED_TRACE(::testing::PrintToString(settings));
    WatchingApp rig(true);
    Gate gate;
    rig.hold_reports_at(gate);
    ASSERT_TRUE(gate.wait_entered());
    std::thread held([&] { rig.app.set_realtime(false); });
    ASSERT_TRUE(eventually([&] { return !rig.app.realtime->running; }));

    std::atomic<bool> opened{false};
    std::atomic<int> returned_early{0};
    std::vector<std::thread> later;
    for (size_t i = 0; i < settings.size(); ++i) {
      const double threshold = 0.7 + 0.01 * static_cast<double>(i);
      later.emplace_back([&, on = settings[i], threshold] {
        rig.app.update_settings({{"realtime", on}, {"ai_threshold", threshold}});
        // Its switch waits for the held one: it cannot be done before that.
        if (!opened) ++returned_early;
      });
      EXPECT_TRUE(merged(rig.app, threshold));
    }

    opened = true;
    gate.open();
    held.join();
    for (std::thread& thread : later) thread.join();
    EXPECT_EQ(returned_early, 0);
    EXPECT_EQ(rig.app.realtime->running.load(), settings.back());
    EXPECT_EQ(rig.app.protection_status()["mode"], settings.back() ? "watch" : "off");
  }
}

TEST(MonitorSwitch, ManyConcurrentSwitchesEndInTheLastSetting) {
  WatchingApp rig(false);
  // Folders to watch make each start take a moment, so that switches overlap.
  for (int i = 0; i < 2000; ++i) {
    std::filesystem::create_directories(rig.folders.home() / "tree" / std::to_string(i));
  }
  for (int round = 0; round < 5; ++round) {
    std::vector<std::thread> switchers;
    for (int t = 0; t < 6; ++t) {
      switchers.emplace_back([&rig, seed = round * 10 + t] {
        std::mt19937 random(seed);
        for (int i = 0; i < 4; ++i) {
          if (random() % 3 == 0) {
            const std::string folder = (rig.folders.home() / std::to_string(random() % 2)).string();
            rig.app.update_settings({{"watch_paths", {folder}}});
          } else {
            rig.app.set_realtime(random() % 2 == 0);
          }
        }
      });
    }
    for (std::thread& switcher : switchers) switcher.join();
    // Every update has returned: the monitor is what the last one left.
    EXPECT_EQ(rig.app.realtime->running.load(), rig.app.settings()["realtime"] == true)
        << "round " << round;
  }
}

// A monitor that failed for good watches nothing: the state shows protection
// off whatever the setting says, and switching it on starts it afresh.
TEST(MonitorSwitch, MonitorThatFailedForGoodShowsOffUntilSwitchedOnAgain) {
  WatchingApp rig(true);
  ASSERT_EQ(rig.app.protection_status()["mode"], "watch");
  ::testing::internal::CaptureStderr();
  RealtimeTestAccess::fail_polls(*rig.app.realtime, 1000, false);
  // Three set-ups a second apart, then none.
  const bool given_up =
      eventually([&] { return RealtimeTestAccess::failing_polls_left(*rig.app.realtime) == 997; }, 10s) &&
      eventually([&] { return rig.app.realtime->mode() == "off"; }, 3s);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(given_up);
  EXPECT_NE(err.find("Real-time protection is off: waiting for inotify events failed"), std::string::npos) << err;
  EXPECT_TRUE(rig.app.realtime->running);
  const nlohmann::json failed = rig.app.protection_status();
  EXPECT_EQ(failed["realtime"], false);
  EXPECT_EQ(failed["mode"], "off");
  EXPECT_EQ(failed["blocking"], false);
  EXPECT_EQ(rig.app.settings()["realtime"], true);

  RealtimeTestAccess::fail_polls(*rig.app.realtime, 0, false);
  rig.app.set_realtime(true);
  const nlohmann::json again = rig.app.protection_status();
  EXPECT_EQ(again["realtime"], true);
  EXPECT_EQ(again["mode"], "watch");
}

}  // namespace
}  // namespace av::test
