#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "foundation/file_state.hpp"

namespace av::internal {

/// Emptying point of the execution verdict cache: an insertion that finds more
/// entries than this empties it whole first.
inline constexpr size_t kMaxVerdictEntries = 100'000;

/// The verdicts of executed files (true: deny), valid while the scanner's
/// options generation and the signature table's load count stay the same.
class VerdictCache {
 public:
  /// Empties the cache when `generation` or `signature_loads` moved on since
  /// the last call.
  void sync(uint64_t generation, uint64_t signature_loads);
  std::optional<bool> find(const FileState& key) const;
  void store(const FileState& key, bool deny);
  size_t size() const { return entries_.size(); }

 private:
  std::map<FileState, bool> entries_;
  uint64_t generation_ = 0;
  uint64_t signature_loads_ = 0;
};

}  // namespace av::internal
