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
  /// Stores a verdict reached in `epoch`; dropped when the cache has moved to
  /// another epoch meanwhile (the options or signatures changed during the
  /// scan), so an entry is only ever found in the epoch that decided it.
  void store(const FileState& key, bool deny, const VerdictEpoch& epoch);
  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<FileState, bool> entries_;
  VerdictEpoch epoch_;
};

}  // namespace av::internal
