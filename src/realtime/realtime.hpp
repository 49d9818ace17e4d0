#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/file_state.hpp"
#include "foundation/unique_fd.hpp"
#include "realtime/realtime_event.hpp"
#include "scan/threat.hpp"

struct pollfd;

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
  /// Rescans of the watched tree begun (after the folder caps or an overflow).
  uint64_t rescans = 0;
};

/// Real-time protection: a monitor thread that watches the file system
/// (fanotify with execution blocking as root, inotify on the watch folders
/// otherwise) and worker threads that scan changed files once they have been
/// quiet for 1.5 s. Every detection goes through `act`. No thread of this
/// object ever takes a lock of the application: it reports through `on_event`.
///
/// The worker has three lanes, a thread each, so that long work never holds
/// up a small file written meanwhile: `worker` scans queued paths and hands
/// long scans (files above `internal::kLargeFileBytes`, and archives the
/// scanner opens, which an archive bomb makes long however small) to
/// `long_scan_worker`, which takes them by turns of their owners, and
/// `sweeper` scans folders and rescans the watched tree when the queue had to
/// keep changes that way. A queued path is opened without following a
/// symbolic link anywhere on it (the inotify monitor queues paths below its
/// watch folders with links resolved), scanned through that descriptor, and
/// only that file is quarantined: a user who swaps a folder for a link while
/// the path waits cannot make the service read or move another file.
///
/// Lock order: the application's state mutex, then `lifecycle_mutex`, then
/// `watch_mutex` or `queue_mutex`. The lanes, the monitor and the reporting
/// threads take only `watch_mutex`, `queue_mutex` and whatever `on_event` and
/// the quarantine take; they never call `start`, `stop` or `set_watch_paths`.
/// The monitor's check threads take the locks of its own parts (the held
/// events, the verdict cache) and the scanner's, one at a time.
class Realtime {
 public:
  /// `data_folder` is the application's data folder, whose files the service
  /// never scans (its own quarantine, settings and status files).
  Realtime(std::shared_ptr<Scanner> scanner, std::shared_ptr<Quarantine> quarantine,
           const std::filesystem::path& data_folder);
  ~Realtime();
  Realtime(const Realtime&) = delete;
  Realtime& operator=(const Realtime&) = delete;

  /// Starts the monitor and the worker lanes unless running; false, with the
  /// reason in `error`, only when no thread could be made.
  bool start(std::string* error = nullptr);
  /// Stops and joins every thread and drops waiting paths; nothing when stopped.
  void stop();
  /// "off" when stopped or when no monitor watches (one that failed is set up
  /// again as at start; when that fails too, it stays "off" until the next
  /// start, the reason on standard error), "block" while execution-permission
  /// marks are active, else "watch".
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
  /// then calls `on_event`. Only the file `found` describes (the state of the
  /// file that was scanned through a descriptor) is quarantined, reached
  /// without following a link; without it nothing is. Without `named`, `path`
  /// only labels a file that no path of this service leads to, and nothing is
  /// quarantined either.
  void act(const std::string& path, const Threat& threat, bool blocked, const FileState* found,
           bool named = true);
  /// Scans one path (opened like a queued one) and reports a detection;
  /// `allow` (when given) becomes false for a threat.
  void handle(const std::string& path, bool* allow);
  /// Whether `path` lies in the data folder: its text begins with the data
  /// folder's text, as given or with links resolved.
  bool in_data_folder(const std::string& path) const;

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

  /// Which files a scan of a waiting path takes on.
  enum class Lane {
    /// Any file: the long-scan lane and the sweeps.
    Any,
    /// Up to `internal::kLargeFileBytes` and not an archive the scanner
    /// opens; any other file is handed to the long-scan lane.
    Small,
  };
  /// For a lane holding `queue_mutex` in `lock`: waits once for a wake-up,
  /// for `due_in` milliseconds (when its next work falls due) or for the
  /// lanes' wake period, whichever comes first.
  void wait_for_work(std::unique_lock<std::mutex>& lock, std::optional<int64_t> due_in);
  /// Body of the first lane: scans paths once they have been quiet, by turns
  /// of their owners.
  void worker();
  /// Has the due paths wait for the first lane's turns under their owners.
  void wait_by_owner(const std::vector<std::string>& due);
  /// Body of the long-scan lane.
  void long_scan_worker();
  /// Body of the sweep lane: folders and rescans.
  void sweeper();
  /// Opens `path` for a scan: only a regular file outside the data folder,
  /// reached without following a symbolic link, and without waiting for a
  /// lease; invalid otherwise, with the reason in `error` when given.
  UniqueFd open_for_scan(const std::string& path, struct stat& st,
                         std::error_code* error = nullptr) const;
  /// Has `path`, whose open a lease refused, read again once the kernel has
  /// taken the lease away.
  void retry_after_lease(const std::string& path);
  /// Scans the file open as `fd`, of status `st`, afresh (the result cache
  /// does not answer: a write through a shared mapping leaves size and times
  /// alone); `stop` ends a long scan. For `Lane::Small` nothing when the scan
  /// finds the file is one for the long-scan lane.
  std::optional<Threat> scan_in_lane(int fd, const struct stat& st, const std::string& path,
                                     Lane lane) const;
  /// Scans one waiting path and reports a detection; in the `Lane::Small`
  /// lane a long scan is handed to the long-scan lane instead.
  void scan_waiting(const std::string& path, Lane lane);
  /// Scans the regular files directly in `folder`.
  void scan_folder(const std::string& folder);
  /// Scans every regular file below the roots.
  void rescan_tree(const internal::RescanRoots& roots);

  /// How one run of a monitor ended.
  enum class MonitorEnd {
    /// Stopped (also for a restart on new watch folders).
    Stopped,
    /// Waiting for events failed: it watches nothing any more.
    Failed,
    /// It could not be set up (no fanotify mark, no inotify descriptor).
    Unavailable,
  };
  /// Body of the monitor thread: fanotify as root, else inotify; a run that
  /// failed is set up again the same way.
  void run_linux();
  /// Sets up fanotify and runs its loop; the reason of a failure in `reason`.
  MonitorEnd run_fanotify(std::string* reason);
  MonitorEnd run_inotify(std::string* reason);
  /// Waits for events on `event_fd` until stopped; `handle_ready` reads and
  /// handles them. False, with the reason in `reason`, when waiting failed.
  bool event_loop(int event_fd, const std::function<void()>& handle_ready, std::string* reason);
  /// `poll` for the monitor loops, whose `fds[1]` is the event descriptor.
  int poll_monitor(struct pollfd* fds, size_t count, int timeout_ms);
  /// Tells `start` that the monitor chose its mode.
  void announce_mode();
  /// A monitor that was set up watches from now on: says so, after asking
  /// for a rescan when it follows one that failed.
  void begin_watching();
  void start_monitor();
  void stop_monitor();
  /// Stops and joins everything; `lifecycle_mutex` is held.
  void halt();
  /// Hands a detection of the execution check to the detached reporting
  /// threads, starting one when fewer than `internal::kMaxReporters` run.
  void report_detached(internal::PendingReport report);
  void enqueue_rescan();
  bool monitor_should_end() const { return !running.load() || monitor_quit_.load(); }

  std::vector<std::string> watch_paths;
  mutable std::mutex watch_mutex;
  /// Serialises `start`, `stop` and monitor restarts.
  std::mutex lifecycle_mutex;
  std::thread monitor_thread;
  std::thread worker_thread;
  std::thread long_scan_thread;
  std::thread sweep_thread;
  mutable std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::unique_ptr<internal::PendingQueue> pending;
  /// Written by `stop` and restarts to wake the monitor's poll.
  UniqueFd stop_fd;
  /// Ends the monitor (stop and restarts); `running` ends every thread.
  std::atomic<bool> monitor_quit_{false};
  /// Ends long scans of the worker lanes.
  std::atomic<bool> cancel_scans_{false};
  /// The running monitor uses inotify (so the watch folders matter).
  std::atomic<bool> uses_inotify_{false};
  /// A monitor waits for events (set before it announces its mode).
  std::atomic<bool> watching_{false};
  /// The monitor being set up follows one that failed: what changed in
  /// between was seen by none. Monitor thread only.
  bool rescan_when_watching_ = false;
  std::mutex mode_mutex;
  std::condition_variable mode_cv;
  bool mode_chosen_ = false;
  std::shared_ptr<internal::ReporterPool> reporters_;
  std::atomic<uint64_t> kernel_overflows_{0};
  /// Test seams: a replacement of the scanner for the worker and `handle`,
  /// and a monitor that uses inotify also as root.
  std::function<Threat(const std::string&)> scan_override_;
  /// How long after a lease refused a file it is read again
  /// (`internal::lease_retry_ms`); tests set it shorter.
  int64_t lease_retry_ms_;
  /// Test seam: runs in a lane once it has opened a waiting file, right
  /// before the file's scan, with the path and whether the lane is the small
  /// one.
  std::function<void(const std::string&, bool)> before_lane_scan_;
  bool inotify_only_ = false;
  /// Test seam: the monitor's next waits for events fail, as a failed `poll`
  /// or, with `polls_fail_on_descriptor_`, as an event descriptor in error.
  std::atomic<int> failing_polls_{0};
  std::atomic<bool> polls_fail_on_descriptor_{false};
  /// The data folder's text as given, and with links resolved (empty when
  /// the same or unresolvable).
  const std::string data_folder_;
  const std::string data_folder_resolved_;
  /// Test seams of the fanotify monitor: when not empty, only file systems
  /// all of whose mounts lie at or below this folder are marked, never the one
  /// at "/" (see `internal::plan_marks`); and its reads of the mount table,
  /// begun and done (one at a time).
  std::string mark_scope_;
  std::atomic<uint64_t> mount_reads_begun_{0};
  std::atomic<uint64_t> mount_reads_done_{0};
};

}  // namespace av
