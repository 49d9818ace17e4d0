#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/file_state.hpp"
#include "scan/threat.hpp"

namespace av::internal {

/// Detached threads that report detections of the execution check at once;
/// each goes on with the reports waiting for it before it ends. Every
/// execution of another malware file brings a report, so this bounds the
/// threads that any user's executions make the service start.
inline constexpr size_t kMaxReporters = 4;
/// Reports that may wait for a reporting thread; past this a new report is
/// dropped (the permission answer stands), so a flood of executions cannot
/// grow memory without end.
inline constexpr size_t kMaxWaitingReports = 1000;

/// One detection of the execution check, to hand to `Realtime::act`.
struct PendingReport {
  std::string path;
  Threat threat;
  bool blocked = false;
  /// The file as read through the event's descriptor, when it was: only that
  /// file is quarantined.
  std::optional<FileState> found;
  /// `path` names the file; false when it only labels the report (no path
  /// could be read), and nothing is quarantined.
  bool named = true;
};

/// The reports of the execution check and the detached threads that deliver
/// them, counted so that `stop` and the destructor can wait until none uses
/// the service any more. Each thread holds a shared pointer to the pool: it
/// outlives the service for the instant between a thread's last `next` and
/// its end.
class ReporterPool {
 public:
  /// Queues `report`; false when the waiting list is full and it is dropped.
  /// `start_thread` is set when the caller must start a reporting thread,
  /// which counts as running from now and takes its reports with `next`.
  bool push(PendingReport report, bool& start_thread);
  /// For a reporting thread: the next waiting report, or nothing when none
  /// waits; then the thread no longer counts as running and must end.
  std::optional<PendingReport> next();
  /// The thread that `push` asked for could not be started.
  void thread_failed();
  /// Returns once no reporting thread runs.
  void wait_idle();

 private:
  /// Counts one thread out; `mutex_` is held.
  void leave_locked();

  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<PendingReport> waiting_;
  size_t running_ = 0;
};

}  // namespace av::internal
