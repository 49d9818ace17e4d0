#pragma once

// What the real-time service tests share: stub scans that record what the
// worker scanned, the events handed to the callback, a service with stub
// scans, and a quarantine store in a temporary folder.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarantine/quarantine.hpp"
#include "realtime/realtime.hpp"
#include "realtime_test_access.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace av::test {

using Clock = std::chrono::steady_clock;

inline Threat verdict_for(const std::string& path, Verdict verdict) {
  Threat threat;
  threat.path = path;
  threat.verdict = verdict;
  threat.name = verdict == Verdict::Clean ? "" : "Test.Threat";
  return threat;
}

/// Records every scan the worker makes (path and time) and answers with the
/// verdict chosen for the path (clean by default).
class ScanLog {
 public:
  std::function<Threat(const std::string&)> scanner() {
    return [this](const std::string& path) {
      std::lock_guard lock(mutex_);
      scans_.push_back({path, Clock::now()});
      distinct_.insert(path);
      changed_.notify_all();
      const auto chosen = verdicts_.find(path);
      if (chosen != verdicts_.end() && chosen->second == Verdict::Error)
        throw std::runtime_error("scan failed");
      return verdict_for(path, chosen == verdicts_.end() ? Verdict::Clean : chosen->second);
    };
  }
  void answer(const std::string& path, Verdict verdict) {
    std::lock_guard lock(mutex_);
    verdicts_[path] = verdict;
  }
  /// Waits until `path` was scanned, at most `limit`.
  bool wait_for(const std::string& path, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_locked(path) > 0; });
  }
  /// Waits until `n` distinct paths were scanned, at most `limit`.
  bool wait_for_distinct(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return distinct_.size() >= n; });
  }
  size_t count(const std::string& path) {
    std::lock_guard lock(mutex_);
    return count_locked(path);
  }
  std::vector<Clock::time_point> times(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> out;
    for (const auto& scan : scans_) {
      if (scan.path == path) out.push_back(scan.when);
    }
    return out;
  }
  std::set<std::string> distinct() {
    std::lock_guard lock(mutex_);
    return distinct_;
  }

 private:
  struct Scan {
    std::string path;
    Clock::time_point when;
  };
  size_t count_locked(const std::string& path) const {
    size_t n = 0;
    for (const auto& scan : scans_) n += scan.path == path;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Scan> scans_;
  std::set<std::string> distinct_;
  std::map<std::string, Verdict> verdicts_;
};

/// The events handed to the callback.
class EventLog {
 public:
  std::function<void(const RealtimeEvent&)> callback() {
    return [this](const RealtimeEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      changed_.notify_all();
    };
  }
  bool wait_for_count(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<RealtimeEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RealtimeEvent> events_;
};

/// A service whose scans go to `scans` and events to `events`, whose monitor
/// watches nothing, with a data folder of its own. The service is declared
/// last: it ends first. A `scanner`, when given, answers only what the lanes
/// ask before a scan (whether a file is an archive it opens).
struct StubService {
  explicit StubService(std::shared_ptr<Scanner> scanner = nullptr)
      : realtime(std::make_unique<Realtime>(std::move(scanner), nullptr, data / "data")) {
    RealtimeTestAccess::scan_with(*realtime, scans.scanner());
    RealtimeTestAccess::inotify_only(*realtime);
    realtime->on_event = events.callback();
  }
  TempDir data;
  ScanLog scans;
  EventLog events;
  std::unique_ptr<Realtime> realtime;
};

/// A store in a temporary folder, and a file with the EICAR test string.
struct StoreFixture {
  TempDir dir;
  std::shared_ptr<Quarantine> store = std::make_shared<Quarantine>(dir / "data" / "quarantine");
  /// The service's data folder, which holds the store.
  std::filesystem::path data() const { return dir / "data"; }
  std::string write_eicar(const std::string& name) {
    const std::string path = (dir / name).string();
    write_bytes(path, test::eicar());
    return path;
  }
};

}  // namespace av::test
