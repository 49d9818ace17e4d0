#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "app/app_fixture.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "scan/scanner.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kStart = 1'700'000'000'000;
constexpr int64_t kDay = 86'400'000;
constexpr int64_t kWeek = 7 * kDay;

/// An application whose maintenance loop ticks every 20 ms on a clock the test
/// moves; no schedule and no automatic update unless `settings` ask for them.
struct MaintainedApp {
  /// `after_settings_read` runs between a reload's read of the settings file
  /// and its merge, `after_settings_saved` right after the merge's save.
  explicit MaintainedApp(const nlohmann::json& settings = nlohmann::json::object(),
                         std::function<void()> after_settings_read = {},
                         std::function<void()> after_settings_saved = {})
      : clock(kStart),
        app(environment(std::move(after_settings_read), std::move(after_settings_saved))) {
    nlohmann::json merged = {{"schedule", "off"}, {"auto_update", false}};
    merged.update(settings);
    start_without_monitor(app, folders, merged);
    // The loop reads its start time before its first tick.
    EXPECT_TRUE(ticks.wait(1));
  }
  AppEnvironment environment(std::function<void()> after_settings_read,
                             std::function<void()> after_settings_saved) {
    AppEnvironment env = folders.environment();
    env.timing = fast_timing(&clock, &ticks);
    env.timing.after_settings_read = std::move(after_settings_read);
    env.timing.after_settings_saved = std::move(after_settings_saved);
    return env;
  }
  /// Moves the clock to `at` and lets two ticks pass.
  void advance_to(int64_t at) {
    clock.set(at);
    ASSERT_TRUE(ticks.wait(2));
  }
  int64_t stamp() { return json_int(app.settings(), "last_scheduled_scan", 0); }

  AppFolders folders;
  ManualClock clock;
  TickCounter ticks;
  ScopedEnv home{"HOME", folders.home().string()};
  ScopedEnv runtime{"XDG_RUNTIME_DIR", std::nullopt};
  App app;
};

TEST(Maintenance, SettingsFileEditedElsewhereIsApplied) {
  MaintainedApp rig;
  ASSERT_TRUE(rig.ticks.wait(2));
  nlohmann::json edited = rig.app.settings();
  edited["ai_enabled"] = false;
  edited["added_by_hand"] = "yes";
  rig.folders.write_settings(edited);
  ASSERT_TRUE(eventually([&] { return rig.app.settings().contains("added_by_hand"); }));
  std::lock_guard lock(rig.app.scanner->mutex);
  EXPECT_FALSE(rig.app.scanner->options.ai_enabled);
}

TEST(Maintenance, FilesReplacedWithinOneClockTickAreStillPickedUp) {
  // Two saves within the file system's clock granularity leave the same
  // modification time; the second must not pass for the first.
  MaintainedApp rig;
  const fs::path settings = rig.folders.data() / "settings.json";
  const fs::path signatures = rig.folders.data() / "signatures.avsg";
  ASSERT_TRUE(write_file(signatures, feed(1)));
  ASSERT_TRUE(eventually([&] { return rig.app.update_status()["signatures_version"] == 1; }));

  const auto settings_time = fs::last_write_time(settings);
  nlohmann::json edited = rig.app.settings();
  edited["added_by_hand"] = "yes";
  rig.folders.write_settings(edited);
  fs::last_write_time(settings, settings_time);
  const auto signatures_time = fs::last_write_time(signatures);
  ASSERT_TRUE(write_file(signatures, feed(2)));
  fs::last_write_time(signatures, signatures_time);

  EXPECT_TRUE(eventually([&] { return rig.app.settings().contains("added_by_hand"); }));
  EXPECT_TRUE(eventually([&] { return rig.app.update_status()["signatures_version"] == 2; }));
}

TEST(Maintenance, SettingsSavedWhileTheLastSaveIsAppliedAreNotLost) {
  MaintainedApp rig;
  nlohmann::json first = rig.app.settings();
  first["first"] = 1;
  nlohmann::json second = first;
  second["second"] = 2;
  // A probe reads the settings, which waits while a reload applies them; the
  // one left waiting ends once the lock below is released.
  std::future<void> probe;
  bool applying = false;
  {
    // Holding the scanner's options stops the reload of `first` in the
    // middle of applying it, after the file was read.
    std::unique_lock options_lock(rig.app.scanner->mutex);
    rig.folders.write_settings(first);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!applying && std::chrono::steady_clock::now() < deadline) {
      probe = std::async(std::launch::async, [&rig] { rig.app.settings(); });
      applying = probe.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout;
      if (!applying) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    rig.folders.write_settings(second);
  }
  ASSERT_TRUE(applying) << "the reload never began";
  EXPECT_TRUE(eventually([&] { return rig.app.settings().contains("second"); }));
}

// Each update of this process is reloaded at the next tick; an update made
// while that reload has read the file but not merged it yet must not be undone
// by the content read before it.
TEST(Maintenance, ReloadNeverUndoesAnUpdateMadeAfterItsRead) {
  std::atomic<App*> app{nullptr};
  std::atomic<int> reads{0};
  std::atomic<int> between_reads{-1};
  MaintainedApp rig(nlohmann::json::object(), [&] {
    App* target = app.load();
    if (!target) return;
    const int read = ++reads;
    // The first reload has read the file: this process updates it now. At
    // the next reload's read, the settings are what the first one left.
    if (read == 1) target->update_settings({{"ai_enabled", false}});
    if (read == 2) between_reads = json_bool(target->settings(), "ai_enabled", true) ? 1 : 0;
  });
  app = &rig.app;
  ASSERT_TRUE(rig.app.update_settings({{"ai_enabled", true}}));
  ASSERT_TRUE(eventually([&] { return between_reads.load() >= 0; }));
  EXPECT_EQ(between_reads.load(), 0) << "the reload merged what it read before the update";
  EXPECT_FALSE(json_bool(rig.app.settings(), "ai_enabled", true));
}

// A reload that writes the merged settings back knows that save by the file
// it wrote: another process's save landing right after it is a change of its
// own, merged at the next tick, and not taken for the reload's save.
TEST(Maintenance, SaveByAnotherProcessRightAfterTheReloadsOwnIsMerged) {
  std::atomic<const AppFolders*> other_writer{nullptr};
  MaintainedApp rig(nlohmann::json::object(), {}, [&] {
    if (const AppFolders* folders = other_writer.exchange(nullptr)) {
      folders->write_settings({{"from_other_process", 1}});
    }
  });
  // A file lacking the keys this process holds is merged and written back.
  other_writer = &rig.folders;
  rig.folders.write_settings({{"by_hand", 1}});
  ASSERT_TRUE(eventually([&] { return other_writer.load() == nullptr; }))
      << "no reload wrote the settings back";
  ASSERT_TRUE(rig.ticks.wait(5));
  const nlohmann::json settings = rig.app.settings();
  EXPECT_EQ(json_int(settings, "by_hand", 0), 1);
  EXPECT_EQ(json_int(settings, "from_other_process", 0), 1)
      << "the other process's save was never merged";
  EXPECT_EQ(parse_json(read_file(rig.folders.data() / "settings.json")), settings);
}

TEST(Maintenance, NewFeedIsLoadedByOwnerAndOthers) {
  MaintainedApp rig;
  AppEnvironment other_env = rig.folders.environment();
  TickCounter other_ticks;
  other_env.timing = fast_timing(nullptr, &other_ticks);
  App other(other_env);
  other.start(false, false);
  ASSERT_FALSE(other.owner);

  write_bytes(rig.folders.data() / "signatures.avsg.tmp", feed(77));
  fs::rename(rig.folders.data() / "signatures.avsg.tmp", rig.folders.data() / "signatures.avsg");
  ASSERT_TRUE(eventually([&] { return rig.app.update_status()["signatures_version"] == 77; }));
  ASSERT_TRUE(eventually([&] { return other.update_status()["signatures_version"] == 77; }));
}

TEST(Maintenance, ScheduleStampsFirstThenScansOncePerPeriod) {
  MaintainedApp rig(nlohmann::json{{"schedule", "daily"}});
  ASSERT_TRUE(eventually([&] { return rig.stamp() == kStart; }));
  EXPECT_EQ(rig.app.scan_status()["state"], "");

  rig.advance_to(kStart + kDay - 1);
  EXPECT_EQ(rig.app.scan_status()["state"], "");
  EXPECT_EQ(rig.stamp(), kStart);

  rig.clock.set(kStart + kDay);
  ASSERT_TRUE(eventually([&] { return rig.stamp() == kStart + kDay; }));
  nlohmann::json status = rig.app.scan_status();
  EXPECT_EQ(status["type"], "scheduled");
  const std::string id = status["id"];
  ASSERT_TRUE(eventually([&] { return rig.app.scan_status()["state"] == "done"; }));

  // Within the period nothing more starts.
  rig.advance_to(kStart + 2 * kDay - 1);
  EXPECT_EQ(rig.app.scan_status()["id"], id);
  rig.advance_to(kStart + 2 * kDay);
  ASSERT_TRUE(eventually([&] { return rig.app.scan_status()["id"] != id; }));
  EXPECT_EQ(rig.stamp(), kStart + 2 * kDay);
}

// A stamp that cannot be saved leaves the settings as they are, yet still
// spaces the scheduled scans: they must not run back to back.
TEST(Maintenance, ScheduleStampThatCannotBeSavedStillSpacesTheScans) {
  MaintainedApp rig(nlohmann::json{{"schedule", "daily"}, {"last_scheduled_scan", kStart}});
  const fs::path file = rig.folders.data() / "settings.json";
  fs::remove(file);
  fs::create_directories(file / "inside");

  rig.clock.set(kStart + kDay);
  ASSERT_TRUE(eventually([&] { return rig.app.scan_status()["type"] == "scheduled"; }));
  const std::string id = rig.app.scan_status()["id"];
  ASSERT_TRUE(eventually([&] { return rig.app.scan_status()["state"] == "done"; }));
  EXPECT_EQ(rig.stamp(), kStart);

  rig.advance_to(kStart + 2 * kDay - 1);
  EXPECT_EQ(rig.app.scan_status()["id"], id) << "a scheduled scan ran again within its period";
  rig.advance_to(kStart + 2 * kDay);
  EXPECT_TRUE(eventually([&] { return rig.app.scan_status()["id"] != id; }));
}

TEST(Maintenance, ScheduleValues) {
  struct Case {
    nlohmann::json schedule;
    bool stamps;
    int64_t period;
  };
  const std::vector<Case> cases = {
      {"off", false, 0},      {"weekly", true, kWeek}, {"monthly", true, kWeek},
      {"Daily", true, kWeek}, {42, true, kWeek},
  };
  for (const Case& c : cases) {
    MaintainedApp rig(
        nlohmann::json{{"schedule", c.schedule}, {"last_scheduled_scan", "not a time"}});
    rig.advance_to(kStart);
    if (!c.stamps) {
      rig.advance_to(kStart + 10 * kWeek);
      EXPECT_EQ(rig.app.settings()["last_scheduled_scan"], "not a time") << c.schedule;
      EXPECT_EQ(rig.app.scan_status()["state"], "") << c.schedule;
      continue;
    }
    ASSERT_TRUE(eventually([&] { return rig.stamp() == kStart; })) << c.schedule;
    rig.advance_to(kStart + kDay);
    EXPECT_EQ(rig.app.scan_status()["state"], "") << c.schedule;
    rig.clock.set(kStart + c.period);
    EXPECT_TRUE(eventually([&] { return rig.app.scan_status()["type"] == "scheduled"; }))
        << c.schedule;
  }
}

TEST(Maintenance, ScheduledScanDueDuringAUserScanWaitsForIt) {
  MaintainedApp rig(nlohmann::json{{"schedule", "daily"}, {"last_scheduled_scan", kStart}});
  const fs::path big = long_scan_file(rig.folders.root());
  const std::string user_job = rig.app.start_scan("custom", {big.string()});

  rig.advance_to(kStart + kDay);
  rig.advance_to(kStart + kDay + 1);
  ASSERT_EQ(rig.app.scan_status()["id"], user_job) << "the user scan ended too soon";
  EXPECT_EQ(rig.stamp(), kStart);

  rig.app.cancel_scan();
  ASSERT_TRUE(eventually([&] { return rig.stamp() == kStart + kDay + 1; }));
  EXPECT_EQ(rig.app.scan_status()["type"], "scheduled");
}

TEST(Maintenance, NonOwnerWritesNoStatusAndStartsNothing) {
  MaintainedApp owner_rig;
  // A second process on the same folder, not the owner, with a schedule due.
  AppEnvironment env = owner_rig.folders.environment();
  ManualClock clock(kStart);
  TickCounter ticks;
  env.timing = fast_timing(&clock, &ticks);
  App other(env);
  other.start(true, false);  // the background flag tells its status file apart
  ASSERT_FALSE(other.owner);
  ASSERT_TRUE(ticks.wait(1));
  other.update_settings(
      {{"schedule", "daily"}, {"last_scheduled_scan", kStart - 2 * kDay}, {"auto_update", true}});
  clock.set(kStart + kWeek);
  ASSERT_TRUE(ticks.wait(3));
  EXPECT_EQ(other.scan_status()["state"], "");
  const nlohmann::json status = parse_json(read_file(owner_rig.folders.data() / "rt_status.json"));
  EXPECT_EQ(status["background"], false);
}

TEST(Maintenance, WaitingProcessTakesOverAtItsNextRetry) {
  AppFolders folders;
  folders.write_settings({{"realtime", false}, {"schedule", "off"}});
  ManualClock clock(kStart);
  TickCounter ticks;
  AppEnvironment env = folders.environment();
  env.timing = fast_timing(&clock, &ticks);
  auto first = std::make_unique<App>(folders.environment());
  first->start(false, false);
  ASSERT_TRUE(first->owner);
  App second(env);
  second.start(false, false);
  ASSERT_TRUE(ticks.wait(1));
  clock.set(kStart + 31'000);
  ASSERT_TRUE(ticks.wait(2));
  ASSERT_FALSE(second.owner);
  EXPECT_EQ(second.protection_status()["owner"], "service");

  first.reset();
  // The first one's last status file says "self" too.
  fs::remove(folders.data() / "rt_status.json");
  clock.set(kStart + 45'000);
  ASSERT_TRUE(ticks.wait(2));
  EXPECT_FALSE(second.owner) << "retried before 30 s had passed";
  clock.set(kStart + 62'000);
  ASSERT_TRUE(eventually([&] { return second.owner.load(); }));
  EXPECT_EQ(second.protection_status()["owner"], "self");
  // Written after the flag is set.
  EXPECT_TRUE(eventually([&] {
    return json_string(parse_json(read_file(folders.data() / "rt_status.json")), "owner", "") == "self";
  }));
}

TEST(Maintenance, AutomaticUpdateRunsOnItsPeriodsUnlessTurnedOff) {
  LoopbackHttpServer server({{"/antivirus/signatures.avsg", http_reply(200, feed(20))}});
  ScopedEnv origin("AV_SERVER", server.url(""));
  MaintainedApp rig;
  rig.advance_to(kStart + 120'001);
  EXPECT_TRUE(server.requests().empty());

  rig.app.update_settings({{"auto_update", true}});
  ASSERT_TRUE(eventually([&] { return rig.app.update_status()["signatures_version"] == 20; }));
  EXPECT_EQ(server.requests().size(), 1u);
  rig.advance_to(kStart + 120'001 + 21'600'000);
  EXPECT_EQ(server.requests().size(), 1u);
  rig.clock.set(kStart + 2 * 120'001 + 21'600'000);
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 2u; }));
}

TEST(Maintenance, ClockSetBackKeepsTheHeartbeat) {
  MaintainedApp rig;
  const fs::path status = rig.folders.data() / "rt_status.json";
  ASSERT_TRUE(eventually([&] { return fs::exists(status); }));
  fs::remove(status);
  rig.advance_to(kStart + 5'000);
  EXPECT_FALSE(fs::exists(status));
  rig.clock.set(kStart - kDay);
  EXPECT_TRUE(eventually([&] { return fs::exists(status); }));
}

TEST(Maintenance, UpdatesBackToBackOnAClockThatRunsBackwards) {
  // A clock that keeps falling makes every tick find the update due, so each
  // update that ends is followed at once by the next: the end of one must
  // never meet the start of another on the same thread object.
  LoopbackHttpServer server({{"/antivirus/signatures.avsg", http_reply(200, feed(20))}});
  ScopedEnv origin("AV_SERVER", server.url(""));
  AppFolders folders;
  folders.write_settings({{"realtime", false}, {"schedule", "off"}, {"auto_update", true}});
  std::atomic<int64_t> now{kStart};
  std::atomic<bool> falling{false};
  AppEnvironment env = folders.environment();
  env.timing.tick = std::chrono::milliseconds(1);
  env.timing.clock = [&] { return falling ? now.fetch_sub(1) : now.load(); };
  // Due at the first tick.
  env.timing.first_update = -1;
  App app(env);
  app.start(false, false);
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
  falling = true;
  EXPECT_TRUE(eventually([&] { return server.requests().size() >= 20; }));
  app.shutdown();
}

// An automatic update knows the feed it installed by that file: another
// process's feed put in place right after it is a change, loaded at the next
// tick, and not taken for the update's own.
TEST(Maintenance, FeedPutInPlaceRightAfterAnUpdateIsLoaded) {
  LoopbackHttpServer server({{"/antivirus/signatures.avsg", http_reply(200, feed(20))}});
  ScopedEnv origin("AV_SERVER", server.url(""));
  AppFolders folders;
  ScopedEnv home("HOME", folders.home().string());
  std::atomic<bool> replaced{false};
  AppEnvironment env = folders.environment();
  env.timing = fast_timing(nullptr, nullptr);
  env.timing.first_update = -1;  // due at the first tick
  env.timing.update_period = kDay;
  env.timing.after_update = [&] {
    if (replaced.exchange(true)) return;
    write_bytes(folders.data() / "signatures.avsg.other", feed(77));
    fs::rename(folders.data() / "signatures.avsg.other", folders.data() / "signatures.avsg");
  };
  App app(env);
  start_without_monitor(app, folders, {{"schedule", "off"}, {"auto_update", true}});
  ASSERT_TRUE(eventually([&] { return replaced.load(); })) << "no automatic update ran";
  EXPECT_TRUE(eventually([&] { return app.update_status()["signatures_version"] == 77; }))
      << "the feed put in place after the update was taken for the update's own";
  app.shutdown();
}

TEST(Maintenance, StalledUpdateNeitherStopsTheHeartbeatNorDelaysShutdown) {
  LoopbackHttpServer server({{"/antivirus/signatures.avsg", http_reply(200, feed(20), true)}});
  ScopedEnv origin("AV_SERVER", server.url(""));
  MaintainedApp rig(nlohmann::json{{"auto_update", true}});
  rig.advance_to(kStart + 120'001);
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));

  const fs::path status = rig.folders.data() / "rt_status.json";
  fs::remove(status);
  rig.clock.set(kStart + 140'000);
  EXPECT_TRUE(eventually([&] { return fs::exists(status); }));

  const auto begin = std::chrono::steady_clock::now();
  rig.app.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(3));
}

}  // namespace
}  // namespace av::test
