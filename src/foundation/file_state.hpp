#pragma once

#include <sys/stat.h>

#include <compare>
#include <cstdint>

namespace av {

/// What identifies one state of a file's content, from one `fstat`. The inode
/// change time is part of it because a file's owner can set the modification
/// time back after rewriting the content at the same size, but never the
/// change time.
struct FileState {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  /// Nanoseconds since the Unix epoch.
  int64_t mtime = 0;
  int64_t ctime = 0;

  static FileState of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
  }
  static int64_t nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }
  auto operator<=>(const FileState&) const = default;
};

}  // namespace av
