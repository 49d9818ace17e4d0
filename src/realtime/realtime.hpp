#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file_state.hpp"
#include "foundation/unique_fd.hpp"
#include "realtime/realtime_event.hpp"
#include "scan/threat.hpp"

namespace av {

class Quarantine;
class Scanner;

namespace internal {
class PendingQueue;
struct RescanRoots;
class ReporterPool;
struct PendingReport;
class FanotifyMonitor;
}  // namespace internal

/// Counters of what the service could not take one by one.
struct RealtimeCounters {
  /// Kernel event queue overflows (inotify or fanotify): events were lost.
  uint64_t kernel_overflows = 0;
  /// Events past the queue's path cap, kept as their folder or as a rescan.
  uint64_t paths_past_cap = 0;
};

/// Whether `path` lies in the data folder (its text begins with the data
/// folder's text).
bool is_in_data_dir(const std::string& path);

/// Real-time protection: a monitor thread that watches the file system
/// (fanotify with execution blocking as root, inotify on the watch folders
/// otherwise) and a worker thread that scans changed files once they have been
/// quiet for 1.5 s. Every detection goes through `act`. No thread of this
/// object ever takes a lock of the application: it reports through `on_event`.
///
/// Lock order: the application's state mutex, then `lifecycle_mutex`, then
/// `watch_mutex` or `queue_mutex`. The worker, the monitor and the reporting
/// threads take only `watch_mutex`, `queue_mutex` and whatever `on_event` and
/// the quarantine take; they never call `start`, `stop` or `set_watch_paths`.
/// The monitor's check threads take the locks of its own parts (the held
/// events, the verdict cache) and the scanner's, one at a time.
class Realtime {
 public:
  Realtime(std::shared_ptr<Scanner> scanner, std::shared_ptr<Quarantine> quarantine);
  ~Realtime();
  Realtime(const Realtime&) = delete;
  Realtime& operator=(const Realtime&) = delete;

  /// Starts both threads unless running; false, with the reason in `error`,
  /// only when no thread could be made.
  bool start(std::string* error = nullptr);
  /// Stops and joins both threads and drops waiting paths; nothing when stopped.
  void stop();
  /// "off" when stopped, "block" while execution-permission marks are active,
  /// else "watch".
  std::string mode() const;
  /// The folders watched without root. While the inotify monitor runs, a
  /// changed list restarts the monitor (not the worker) on the new list; the
  /// call returns once the new monitor watches it (at most a few seconds).
  /// Call it like `start` and `stop` (under the caller's state lock is fine),
  /// never from `on_event`.
  void set_watch_paths(const std::vector<std::string>& paths);
  /// Records a change of `path` for a scan after the quiet period.
  void enqueue(const std::string& path);
  /// Reports one detection: quarantines malware when `auto_quarantine` is on,
  /// then calls `on_event`.
  void act(const std::string& path, const Threat& threat, bool blocked);
  /// Scans one path and reports a detection; `allow` (when given) becomes
  /// false for a threat.
  void handle(const std::string& path, bool* allow);

  std::shared_ptr<Scanner> scanner;
  std::shared_ptr<Quarantine> quarantine;
  /// The application's event callback; set before the first start.
  std::function<void(const RealtimeEvent&)> on_event;
  std::atomic<bool> running{false};
  std::atomic<bool> blocking{false};
  std::atomic<bool> auto_quarantine{true};

  RealtimeCounters counters() const;

 private:
  friend struct RealtimeTestAccess;
  friend class internal::FanotifyMonitor;

  /// Body of the worker thread: scans paths once they have been quiet.
  void worker();
  /// Scans `path` when it is a regular file outside the data folder: the
  /// result when it is a detection (malware or suspicious), else nothing.
  /// With `changed` (an event said the content changed) the result cache does
  /// not answer and `stop` ends a long scan.
  std::optional<Threat> detect(const std::string& path, bool changed) const;
  /// Scans one waiting path and reports a detection.
  void scan_waiting(const std::string& path);
  /// Scans the regular files directly in `folder`.
  void scan_folder(const std::string& folder);
  /// Scans every regular file below the roots.
  void rescan_tree(const internal::RescanRoots& roots);

  /// Body of the monitor thread: fanotify as root, else inotify.
  void run_linux();
  /// Sets up fanotify and runs its loop; false when it cannot be used.
  bool run_fanotify();
  void run_inotify();
  /// Waits for events on `event_fd` (-1: none) until stopped; `handle_ready`
  /// reads and handles them. False when waiting failed.
  bool event_loop(int event_fd, const std::function<void()>& handle_ready);
  /// Tells `start` that the monitor chose its mode.
  void announce_mode();
  void start_monitor();
  void stop_monitor();
  /// Stops and joins everything; `lifecycle_mutex` is held.
  void halt();
  /// Hands a detection of the execution check to the detached reporting
  /// threads, starting one when fewer than `internal::kMaxReporters` run.
  void report_detached(std::string path, Threat threat, bool blocked);
  /// The same for a report that carries the file it found.
  void report_detached(internal::PendingReport report);
  /// Reports a detection in the file `found` that was read through a
  /// descriptor: quarantines it (malware, auto-quarantine on) only when `path`
  /// names it (`named`) and still leads to that very file, then calls `on_event`.
  void act_found(const std::string& path, const Threat& threat, bool blocked, const FileState& found,
                 bool named);
  void enqueue_rescan();
  bool monitor_should_end() const { return !running.load() || monitor_quit_.load(); }

  std::vector<std::string> watch_paths;
  mutable std::mutex watch_mutex;
  /// Serialises `start`, `stop` and monitor restarts.
  std::mutex lifecycle_mutex;
  std::thread monitor_thread;
  std::thread worker_thread;
  mutable std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::unique_ptr<internal::PendingQueue> pending;
  /// Written by `stop` and restarts to wake the monitor's poll.
  UniqueFd stop_fd;
  /// Ends the monitor (stop and restarts); `running` ends both threads.
  std::atomic<bool> monitor_quit_{false};
  /// Ends long scans of the worker.
  std::atomic<bool> cancel_scans_{false};
  /// The running monitor uses inotify (so the watch folders matter).
  std::atomic<bool> uses_inotify_{false};
  std::mutex mode_mutex;
  std::condition_variable mode_cv;
  bool mode_chosen_ = false;
  std::shared_ptr<internal::ReporterPool> reporters_;
  std::atomic<uint64_t> kernel_overflows_{0};
  /// Test seams: a replacement of the scanner for the worker and `handle`,
  /// and a monitor that uses inotify also as root.
  std::function<Threat(const std::string&)> scan_override_;
  bool inotify_only_ = false;
  /// Test seams of the fanotify monitor: when not empty, only file systems
  /// all of whose mounts lie at or below this folder are marked, never the one
  /// at "/" (see `internal::plan_marks`); and its reads of the mount table,
  /// begun and done (one at a time).
  std::string mark_scope_;
  std::atomic<uint64_t> mount_reads_begun_{0};
  std::atomic<uint64_t> mount_reads_done_{0};
};

}  // namespace av
