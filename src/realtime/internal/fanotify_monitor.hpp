#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "realtime/internal/event_lane.hpp"
#include "realtime/internal/file_system_marks.hpp"
#include "realtime/internal/verdict_cache.hpp"

struct fanotify_event_metadata;
struct stat;

namespace av {
class Realtime;
}

namespace av::internal {

/// Threads that check executions. A check reads and scans up to 96 MiB, so a
/// few of them let other programs start while one is slow.
inline constexpr size_t kExecCheckThreads = 4;
/// Executions held for a check at once (each holds a descriptor and a waiting
/// program); past this the monitor reads no further event until one is done.
inline constexpr size_t kMaxHeldExecutions = 256;
/// Threads that scan written files whose path cannot be read.
inline constexpr size_t kUnnamedWriteThreads = 1;
/// Such files waiting for a scan; past this a further one is not scanned (its
/// execution is still checked).
inline constexpr size_t kMaxWaitingUnnamedWrites = 64;

/// Largest program scanned before it may run: larger ones are allowed unread,
/// since the execution waits for the whole read and scan.
inline constexpr int64_t kMaxExecScanBytes = 96ll * 1024 * 1024;

/// How a file whose path cannot be read (longer than the kernel hands out) is
/// named in its report; its device and inode follow.
inline constexpr char kUnnamedFileLabel[] = "file with a path too long to show: ";

/// One run of the fanotify monitor of a `Realtime` service: its marks, its
/// verdict cache and the threads that check executions, from the set-up to
/// the end of the event loop. Executions are answered by the check threads;
/// files closed after writing are queued for the worker by path, or, when
/// their path cannot be read, scanned at once through their descriptor.
class FanotifyMonitor {
 public:
  /// Events are read from and answered on `fanotify_fd`, which outlives this.
  FanotifyMonitor(Realtime& service, int fanotify_fd);
  FanotifyMonitor(const FanotifyMonitor&) = delete;
  FanotifyMonitor& operator=(const FanotifyMonitor&) = delete;

  /// Marks the file systems and, when at least one mark took, handles events
  /// until the service stops; false when no mark took.
  bool run();
  /// Handles the complete records of `bytes`, as read from the descriptor.
  void handle_records(const char* bytes, size_t size);
  /// Returns once the check threads hold no event.
  void wait_idle();

 private:
  void handle_record(const fanotify_event_metadata& event);
  /// Answers the execution of `event` (on a check thread).
  void check_execution(HeldEvent& event);
  /// Scans the written file of `event`, whose path cannot be read.
  void scan_unnamed_write(HeldEvent& event);
  /// Reads the mount table again and hands the outcome to the service.
  void refresh_marks();
  /// Bytes of events the next read may take: 0 while the checks hold all the
  /// events or descriptors they may.
  size_t read_budget() const;
  VerdictEpoch current_epoch() const;

  Realtime& service_;
  const int fanotify_fd_;
  const pid_t self_;
  VerdictCache verdicts_;
  FileSystemMarks marks_;
  // Last, so that their threads, which use everything above, end first.
  EventLane executions_;
  EventLane unnamed_writes_;
};

/// The text that stands for a file of status `st` whose path cannot be read.
std::string unnamed_file_label(const struct stat& st);

}  // namespace av::internal
