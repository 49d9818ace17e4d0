#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <tuple>

namespace av::internal {

/// Emptying point of the execution verdict cache: an insertion that finds more
/// entries than this empties it whole first.
inline constexpr size_t kMaxVerdictEntries = 100'000;

/// What identifies one state of a file's content for the execution check.
/// The inode change time is part of it because its owner can set the
/// modification time back after rewriting the content at the same size, but
/// never the change time.
struct FileKey {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  static FileKey of(const struct stat& st);
  bool operator<(const FileKey& other) const {
    return std::tie(device, inode, size, mtime_ns, ctime_ns) <
           std::tie(other.device, other.inode, other.size, other.mtime_ns, other.ctime_ns);
  }
};

/// The verdicts of executed files (true: deny), valid while the scanner's
/// options generation and the signature table's load count stay the same.
class VerdictCache {
 public:
  /// Empties the cache when `generation` or `signature_loads` moved on since
  /// the last call.
  void sync(uint64_t generation, uint64_t signature_loads);
  std::optional<bool> find(const FileKey& key) const;
  void store(const FileKey& key, bool deny);
  size_t size() const { return entries_.size(); }

 private:
  std::map<FileKey, bool> entries_;
  uint64_t generation_ = 0;
  uint64_t signature_loads_ = 0;
};

}  // namespace av::internal
