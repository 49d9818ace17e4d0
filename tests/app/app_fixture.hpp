#pragma once

// Helpers of the application suite: an application's folders in one temporary
// folder, a full start with the monitor off, a maintenance clock moved by
// hand, a tick counter, the wait for a scan job's end, a long-running scan
// target, a signature feed, and a lock holder in a child process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "support/captured_process.hpp"
#include "support/feed_builder.hpp"
#include "support/long_scan_file.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"
#include "support/wait_until.hpp"

namespace av::test {

/// Two files whose names show alike once invalid UTF-8 is replaced: malware
/// named with the bytes FF FE, and an innocent file literally named with two
/// U+FFFD characters in their place.
inline constexpr char kOddBytesName[] = "bad\xFF\xFEname";
inline constexpr char kShownTwinName[] = "bad\xEF\xBF\xBD\xEF\xBF\xBDname";

/// Folders of one application under test: "data", "program", "run", "home"
/// and "tmp" inside one temporary folder.
class AppFolders {
 public:
  AppFolders() {
    for (const auto& folder : all()) std::filesystem::create_directories(folder);
  }
  std::filesystem::path data() const { return dir_ / "data"; }
  std::filesystem::path program() const { return dir_ / "program"; }
  std::filesystem::path run() const { return dir_ / "run"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  std::filesystem::path tmp() const { return dir_ / "tmp"; }
  const std::filesystem::path& root() const { return dir_.path(); }

  /// This object's folders, acting as a user, with the product's periods.
  AppEnvironment environment() const {
    AppEnvironment env;
    env.data_dir = data();
    env.program_dir = program();
    env.run_dir = run();
    env.temp_dir = tmp();
    env.elevated = false;
    return env;
  }

  void write_settings(const nlohmann::json& settings) const {
    ASSERT_TRUE(write_file(data() / "settings.json", json_text(settings)));
  }

  /// Lets the unprivileged user reach every folder and gives it their
  /// content (when run as root).
  void share_with_unprivileged() const {
    namespace fs = std::filesystem;
    fs::permissions(root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const auto& folder : all()) EXPECT_TRUE(give_to_unprivileged(folder)) << folder;
  }

 private:
  std::vector<std::filesystem::path> all() const { return {data(), program(), run(), home(), tmp()}; }

  TempDir dir_;
};

/// Full start with real-time protection off (as root the monitor would watch
/// this machine), after `extra` settings are merged into the file.
inline void start_without_monitor(App& app, const AppFolders& folders,
                                  nlohmann::json extra = nlohmann::json::object()) {
  extra["realtime"] = false;
  folders.write_settings(extra);
  app.start(false, false);
}

/// A clock for the maintenance loop that moves only when the test moves it.
class ManualClock {
 public:
  explicit ManualClock(int64_t start) : now_(start) {}
  std::function<int64_t()> function() {
    return [this] { return now_.load(); };
  }
  void set(int64_t now) { now_ = now; }

 private:
  std::atomic<int64_t> now_;
};

/// Counts the maintenance loop's ticks, so that a test waits for ticks, not time.
class TickCounter {
 public:
  std::function<void()> hook() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++ticks_;
      cv_.notify_all();
    };
  }
  /// Waits until `n` more ticks have ended; false when 20 s pass first.
  bool wait(int n) {
    std::unique_lock lock(mutex_);
    const int64_t target = ticks_ + n;
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ticks_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t ticks_ = 0;
};

/// Fast periods for the maintenance loop, driven by `clock` and counted by `ticks`.
inline MaintenanceTiming fast_timing(ManualClock* clock, TickCounter* ticks) {
  MaintenanceTiming timing;
  timing.tick = std::chrono::milliseconds(20);
  if (clock) timing.clock = clock->function();
  if (ticks) timing.after_tick = ticks->hook();
  return timing;
}

/// Tests `done` every 20 ms until it holds; false after `limit`.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return wait_until(done, limit);
}

/// Waits for the scan job to end and answers its scan-status object.
inline nlohmann::json finished_status(const App& app) {
  nlohmann::json status;
  EXPECT_TRUE(eventually([&] {
    status = app.scan_status();
    return status["state"] != "scanning";
  }));
  return status;
}

/// A valid feed of `version` with `entries` signatures.
inline std::string feed(uint64_t version, uint32_t entries = 1) {
  FeedBuilder builder;
  builder.version = version;
  builder.names = {"Test.Signature"};
  for (uint32_t i = 0; i < entries; ++i) builder.entries.push_back({1000 + i, 0});
  return builder.build();
}

/// An answer of the test's update server; `stall` holds the body back.
inline HttpReply http_reply(int status, std::string body = {}, bool stall = false) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.stall = stall;
  return reply;
}

/// A shell that takes a lock on `path` (`mode` "-s" shared or "-x"
/// exclusive) through flock(1), prints "locked", and keeps it while its
/// input stays open (one process: the shell becomes `cat`); as the
/// unprivileged user when `unprivileged` and this process is root.
inline ProcessOptions flock_holder(const std::filesystem::path& path, const std::string& mode,
                                   bool unprivileged = false) {
  const std::string open = mode == "-s" ? "exec 9<" : "exec 9>>";
  ProcessOptions options;
  options.argv = {"sh", "-c", open + "\"$0\" && flock " + mode + " -n 9 && echo locked && exec cat",
                  path.string()};
  options.piped_input = true;
  options.unprivileged = unprivileged;
  return options;
}

}  // namespace av::test
