#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "realtime/internal/mount_list.hpp"

namespace av::internal {

/// The fanotify marks of one monitor run, kept in line with the mount table.
/// A file system is marked as a whole, so that its bind mounts and the copies
/// of its mounts in other mount namespaces are covered too; where the kernel
/// refuses that, each of its mounts is marked instead. Used by the monitor
/// thread only.
class FileSystemMarks {
 public:
  /// Marks go to `fanotify_fd`; `only_below` limits them as `plan_marks` says.
  FileSystemMarks(int fanotify_fd, std::string only_below)
      : fanotify_fd_(fanotify_fd), only_below_(std::move(only_below)) {}

  /// Reads "/proc/self/mountinfo" and applies what `plan_marks` makes of it.
  void refresh();
  /// Marks every planned file system, again where it was marked before: a
  /// mark added twice costs nothing, and a device number that a new file
  /// system took over from one that went away then still gets its marks.
  /// File systems that are no longer planned leave the table; one that is
  /// still mounted but no longer watched loses its write mark.
  void apply(const std::vector<PlannedFileSystem>& plan);

  /// At least one mark is in place.
  bool any() const { return !marked_.empty(); }
  /// At least one mark checks executions.
  bool checks_executions() const;
  /// Where a rescan of the watched file systems starts: one mount point of
  /// each (each marked mount where file systems are marked mount by mount).
  std::vector<std::string> watched_roots() const;
  /// The ids of every mount of this process's mount namespace, as last read.
  const std::set<uint64_t>& mount_ids() const { return mount_ids_; }

 private:
  /// What is in place on one file system.
  struct Marked {
    bool executions = false;
    bool writes = false;
    /// Marked as a whole, not mount by mount.
    bool whole = false;
    std::vector<std::string> roots;
  };

  Marked mark(const PlannedFileSystem& system, const Marked* before) const;

  int fanotify_fd_;
  std::string only_below_;
  std::map<uint64_t, Marked> marked_;
  std::set<uint64_t> mount_ids_;
};

}  // namespace av::internal
