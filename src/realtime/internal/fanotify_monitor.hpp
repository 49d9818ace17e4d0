#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "realtime/realtime.hpp"

#include "realtime/internal/clock.hpp"
#include "realtime/internal/event_lane.hpp"
#include "realtime/internal/file_system_marks.hpp"
#include "realtime/internal/verdict_cache.hpp"

struct fanotify_event_metadata;
struct stat;

namespace av::internal {

/// Threads that check executions. A check reads and scans up to 96 MiB, so a
/// few of them let other programs start while one is slow.
inline constexpr size_t kExecCheckThreads = 4;
/// Executions held for a check at once (each holds a descriptor and a waiting
/// program); past this the monitor reads no further event until one is done.
inline constexpr size_t kMaxHeldExecutions = 256;
/// Threads that scan written files without a path the service can name.
inline constexpr size_t kUnnamedWriteThreads = 1;
/// Such files waiting for a scan; past this a further one is not scanned (its
/// execution is still checked).
inline constexpr size_t kMaxWaitingUnnamedWrites = 64;

/// Largest program scanned before it may run: larger ones are allowed unread,
/// since the execution waits for the whole read and scan.
inline constexpr int64_t kMaxExecScanBytes = 96ll * 1024 * 1024;

/// How a file without a path that the service can name (longer than the
/// kernel hands out, or reached through another mount namespace) is named in
/// its report; its device and inode follow.
inline constexpr char kUnnamedFileLabel[] = "file without a path to show: ";

/// One run of the fanotify monitor of a `Realtime` service: its marks, its
/// verdict cache and the threads that check executions, from the set-up to
/// the end of the event loop. Executions are answered by the check threads;
/// files closed after writing are queued for the worker by path, or, without
/// a path the service can name, scanned at once through their descriptor.
class FanotifyMonitor {
 public:
  /// Events are read from and answered on `fanotify_fd`, which outlives this;
  /// `wall_clock` dates the reads of executed files for the verdict cache.
  FanotifyMonitor(Realtime& service, int fanotify_fd, WallClock wall_clock = wall_ns);
  FanotifyMonitor(const FanotifyMonitor&) = delete;
  FanotifyMonitor& operator=(const FanotifyMonitor&) = delete;

  /// Marks the file systems and, when at least one mark took, handles events
  /// until the service stops (`Stopped`) or waiting for them fails (`Failed`,
  /// with the reason in `reason`); `Unavailable` when no mark took.
  Realtime::MonitorEnd run(std::string* reason);
  /// Handles the complete records of `bytes`, as read from the descriptor.
  void handle_records(const char* bytes, size_t size);
  /// Returns once the check threads hold no event.
  void wait_idle();

 private:
  void handle_record(const fanotify_event_metadata& event);
  /// Answers the execution of `event` (on a check thread).
  void check_execution(HeldEvent& event);
  /// Scans the written file of `event`, which has no path the service can name.
  void scan_unnamed_write(HeldEvent& event);
  /// Reads the mount table again and hands the outcome to the service.
  void refresh_marks();
  /// The path of the file open as `fd` as this process names it; empty when
  /// it cannot be read, or when the file was reached through a mount of
  /// another mount namespace, whose path text means nothing here (its user
  /// chose it, and may have chosen one that names another file here, or the
  /// data folder).
  std::string own_path(int fd) const;
  /// Bytes of events the next read may take: 0 while the checks hold all the
  /// events or descriptors they may.
  size_t read_budget() const;
  VerdictEpoch current_epoch() const;

  Realtime& service_;
  const int fanotify_fd_;
  const pid_t self_;
  const WallClock wall_clock_;
  VerdictCache verdicts_;
  FileSystemMarks marks_;
  /// The mount ids of `marks_`, for the check threads where the kernel has no
  /// unique mount ids.
  mutable std::mutex own_mounts_mutex_;
  std::set<uint64_t> own_mounts_;
  // Last, so that their threads, which use everything above, end first.
  EventLane executions_;
  EventLane unnamed_writes_;
};

/// The text that stands for a file of status `st` without a path to name it by.
std::string unnamed_file_label(const struct stat& st);

}  // namespace av::internal
