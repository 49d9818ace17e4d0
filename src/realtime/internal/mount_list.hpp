#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace av::internal {

/// One field of a mount-table line with the kernel's octal escapes ("\040"
/// space, "\011" tab, "\012" line feed, "\134" backslash) decoded; other
/// backslashes are kept as they are.
std::string decode_mount_field(std::string_view field);

/// One mount, from a line of "/proc/self/mountinfo".
struct MountEntry {
  /// The mount's id, unique among the mounts present at one time.
  uint64_t id = 0;
  /// The file system's device number (major and minor as `makedev` joins
  /// them): every mount of one file system shows the same.
  uint64_t device = 0;
  /// The folder of the file system that appears at the mount point.
  std::string root;
  std::string point;
  std::string type;
  /// Mounted with "noexec": nothing on it runs through this mount.
  bool noexec = false;
};

/// The mounts of a "/proc/self/mountinfo" text, in table order; lines that do
/// not have the kernel's layout are passed over.
std::vector<MountEntry> parse_mount_info(std::string_view text);

/// What is watched on one file system.
enum class MarkKind {
  /// Only executions are checked (a file system where files do not reach a
  /// disk, or a mount point left out of write watching).
  ExecOnly,
  /// Executions are checked and files closed after writing are scanned.
  Watched,
};

/// A mount through which a file system is marked, with what it stands for.
struct PlannedMount {
  MountEntry entry;
  MarkKind kind = MarkKind::ExecOnly;
};

/// One file system to mark, with its mounts that may carry the mark (table
/// order, watched ones first).
struct PlannedFileSystem {
  uint64_t device = 0;
  /// The most any of its mounts asks for.
  MarkKind kind = MarkKind::ExecOnly;
  std::vector<PlannedMount> mounts;
};

/// The file systems to mark, from the mounts of one table:
/// - watched: local disk file systems, and tmpfs only at "/tmp", "/dev/shm"
///   and "/var/tmp", none at a mount point beginning with "/snap/", "/proc" or
///   "/sys" (plain text prefixes);
/// - execution only: every other file system with a mount that is not
///   "noexec", except mount points beginning with "/proc" or "/sys", automount
///   triggers and FUSE file systems (their server, any user, could stall the
///   check or show it other bytes than the kernel runs);
/// - with no watched file system, the one at "/" is watched alone.
/// With `only_below` (not empty), only file systems all of whose mounts lie at
/// or below that folder are planned, never the one at "/", and "/" is no
/// fallback: a test's service then stays on the file systems the test made.
std::vector<PlannedFileSystem> plan_marks(const std::vector<MountEntry>& mounts,
                                          std::string_view only_below);

/// Whether the path text `path` is `folder` or lies below it.
bool is_at_or_below(std::string_view path, std::string_view folder);

}  // namespace av::internal
