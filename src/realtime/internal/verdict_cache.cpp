#include "realtime/internal/verdict_cache.hpp"

namespace av::internal {
void VerdictCache::sync(uint64_t generation, uint64_t signature_loads) {
  if (generation == generation_ && signature_loads == signature_loads_) return;
  entries_.clear();
  generation_ = generation;
  signature_loads_ = signature_loads;
}

std::optional<bool> VerdictCache::find(const FileState& key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void VerdictCache::store(const FileState& key, bool deny) {
  if (entries_.size() > kMaxVerdictEntries) entries_.clear();
  entries_[key] = deny;
}

}  // namespace av::internal
