#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "foundation/file_state.hpp"

namespace av::internal {

/// Emptying point of the execution verdict cache: an insertion that finds more
/// entries than this empties it whole first.
inline constexpr size_t kMaxVerdictEntries = 100'000;

/// The coarsest step in which the file systems checked stamp a change time:
/// FAT keeps 2 s steps, ext2/3/4 with small inodes, reiserfs and hfsplus
/// whole seconds, the others a kernel tick (4 to 10 ms). Two writes within
/// one step can leave a file's state unchanged.
inline constexpr int64_t kTimestampGranularityNs = 2'000'000'000;

/// Whether a verdict on the content of a file in state `state`, read after
/// `scan_start_ns` (wall clock), holds for every later moment the file shows
/// that state: only when its change time lies more than one timestamp step
/// before the read, so that no write from then on can stamp that change time
/// again (git treats a racily clean index entry the same way).
bool settled_before(const FileState& state, int64_t scan_start_ns);

/// What decided a verdict besides the file: the scanner's options generation
/// and the signature table's load count.
struct VerdictEpoch {
  uint64_t generation = 0;
  uint64_t signature_loads = 0;
  bool operator==(const VerdictEpoch&) const = default;
};

/// The verdicts of executed files (true: deny), valid while the epoch stays
/// the same. Shared by the threads that check executions: it locks itself.
class VerdictCache {
 public:
  /// The verdict stored for `key` in `epoch`; a newer epoch empties the cache.
  std::optional<bool> find(const FileState& key, const VerdictEpoch& epoch);
  /// Stores a verdict reached in `epoch` by a read begun at `scan_start_ns`;
  /// dropped when the cache has moved to another epoch meanwhile (the options
  /// or signatures changed during the scan), so an entry is only ever found in
  /// the epoch that decided it, and when the file was not settled at the read
  /// (`settled_before`): a rewrite within the same timestamp step would find
  /// the verdict on the old bytes.
  void store(const FileState& key, bool deny, const VerdictEpoch& epoch, int64_t scan_start_ns);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<FileState, bool> entries_;
  VerdictEpoch epoch_;
};

}  // namespace av::internal
