/*
 * Remembers allow or deny verdicts by file state for one epoch at a time, behind one mutex.
 */
#include "realtime/internal/verdict_cache.hpp"

namespace av::internal {

// With the 2 s step, a read begun at 10 s settles a change time of 7.9 s, not one of 8 s.
bool settled_before(const FileState& state, int64_t scan_start_ns) {
  // A wall clock set back behind the change time settles nothing.
  return state.ctime < scan_start_ns - kTimestampGranularityNs;
}

std::optional<bool> VerdictCache::find(const FileState& key, const VerdictEpoch& epoch) {
  std::lock_guard lock(mutex_);
  if (epoch != epoch_) {
    entries_.clear();
    epoch_ = epoch;
    return std::nullopt;
  }
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void VerdictCache::store(const FileState& key, bool deny, const VerdictEpoch& epoch, int64_t scan_start_ns) {
  if (!settled_before(key, scan_start_ns)) return;
  std::lock_guard lock(mutex_);
  // Only `find` moves `epoch_`, so a late verdict cannot empty newer entries.
  if (epoch != epoch_) return;
  // Tested before inserting, so the map can reach 100,001 entries.
  if (entries_.size() > kMaxVerdictEntries) entries_.clear();
  entries_[key] = deny;
}

size_t VerdictCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace av::internal
