#pragma once

// Names of the files the application keeps, in one place.

#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "foundation/file_state.hpp"

namespace av::internal {

// In the data folder.
inline constexpr char kSettingsFile[] = "settings.json";
inline constexpr char kSignaturesFile[] = "signatures.avsg";
/// An update is downloaded under the feed's name followed by this.
inline constexpr char kNewFeedSuffix[] = ".new";
inline constexpr char kQuarantineFolder[] = "quarantine";
/// A user's ownership lock and status file, both mode 0600: no other user can
/// hold the lock, nor read the found paths in the status.
inline constexpr char kUserLockFile[] = "realtime.lock";
inline constexpr char kUserStatusFile[] = "rt_status.json";

// In the run folder ("/run"), used by root and probed by users.
inline constexpr char kRootLockFile[] = "corvelane-antivirus.lock";
/// Root's own lock, mode 0600: no other user can open it, so none can hold it.
inline constexpr char kRootPrivateLockFile[] = "corvelane-antivirus.root.lock";
inline constexpr char kRootStatusFile[] = "corvelane-antivirus.status.json";

/// The state of the file at `path` (links followed); nothing when it cannot be
/// read. Every rewrite through `write_file` gives a new inode, so a file
/// replaced within the file system's clock granularity, whose modification
/// time stays the same, still counts as changed.
inline std::optional<FileState> file_state(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileState::of(st);
}

}  // namespace av::internal
