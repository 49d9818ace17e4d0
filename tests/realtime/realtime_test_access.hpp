#pragma once

// Test seams of the real-time service and the data folder the suite's
// processes share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "realtime/internal/clock.hpp"
#include "realtime/internal/fanotify_monitor.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/internal/reporter_pool.hpp"
#include "realtime/realtime.hpp"

namespace av {

struct RealtimeTestAccess {
  /// The worker and `handle` call `scan` instead of the scanner.
  static void scan_with(Realtime& realtime, std::function<Threat(const std::string&)> scan) {
    realtime.scan_override_ = std::move(scan);
  }
  /// `hook` runs in a lane once it has opened a waiting file, right before
  /// the file's scan, with the path and whether the lane is the small one.
  static void before_lane_scan(Realtime& realtime, std::function<void(const std::string&, bool)> hook) {
    realtime.before_lane_scan_ = std::move(hook);
  }
  /// The monitor uses inotify on the watch folders also as root.
  static void inotify_only(Realtime& realtime) { realtime.inotify_only_ = true; }
  static void report_detached(Realtime& realtime, std::string path, Threat threat, bool blocked) {
    realtime.report_detached(internal::PendingReport{std::move(path), std::move(threat), blocked, std::nullopt, true});
  }

  /// The fanotify monitor marks only file systems all of whose mounts lie at
  /// or below `folder`, never the one at "/": a service under test as root
  /// must see only the file systems its test made.
  static void mark_only_below(Realtime& realtime, std::string folder) { realtime.mark_scope_ = std::move(folder); }
  /// Reads of the mount table the running fanotify monitor has begun so far.
  static uint64_t mount_reads_begun(const Realtime& realtime) { return realtime.mount_reads_begun_; }
  /// Waits until a read of the mount table begun after `begun` reads is done:
  /// false when none was done within `timeout`.
  static bool wait_for_mount_read(const Realtime& realtime, uint64_t begun, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (realtime.mount_reads_done_ <= begun) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  /// Hands `records` to a fanotify monitor run that answers on `fanotify_fd`
  /// (no marks, no event loop); returns once every record is done with.
  static void handle_fanotify_records(Realtime& realtime, int fanotify_fd, const std::string& records) {
    internal::FanotifyMonitor monitor(realtime, fanotify_fd);
    monitor.handle_records(records.data(), records.size());
    monitor.wait_idle();
  }
  /// The monitor's next `count` waits for events fail: as a failed `poll`, or
  /// with `on_descriptor` as an event descriptor in error.
  static void fail_polls(Realtime& realtime, int count, bool on_descriptor) {
    realtime.polls_fail_on_descriptor_ = on_descriptor;
    realtime.failing_polls_ = count;
  }
  /// Failing waits not yet taken by the monitor.
  static int failing_polls_left(const Realtime& realtime) { return realtime.failing_polls_; }
  /// Files waiting for the long-scan lane.
  static size_t waiting_long_scans(Realtime& realtime) {
    std::lock_guard lock(realtime.queue_mutex);
    return realtime.pending->waiting_long_scans();
  }
  /// A file that a lease kept from being opened is read again this long after.
  static void retry_leased_files_after(Realtime& realtime, std::chrono::milliseconds after) {
    realtime.lease_retry_ms_ = after.count();
  }
  /// Milliseconds until the next waiting path falls due; nothing when none waits.
  static std::optional<int64_t> next_path_due_in(Realtime& realtime) {
    std::lock_guard lock(realtime.queue_mutex);
    return realtime.pending->next_path_due_in(internal::steady_ms());
  }
  /// A rescan of the watched tree waits in the queue.
  static bool rescan_waiting(Realtime& realtime) {
    std::lock_guard lock(realtime.queue_mutex);
    return realtime.pending->rescan_waiting();
  }
};

}  // namespace av
