#include "realtime/internal/verdict_cache.hpp"

namespace av::internal {
namespace {

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

}  // namespace

FileKey FileKey::of(const struct stat& st) {
  FileKey key;
  key.device = static_cast<uint64_t>(st.st_dev);
  key.inode = static_cast<uint64_t>(st.st_ino);
  key.size = static_cast<int64_t>(st.st_size);
  key.mtime_ns = nanoseconds(st.st_mtim);
  key.ctime_ns = nanoseconds(st.st_ctim);
  return key;
}

void VerdictCache::sync(uint64_t generation, uint64_t signature_loads) {
  if (generation == generation_ && signature_loads == signature_loads_) return;
  entries_.clear();
  generation_ = generation;
  signature_loads_ = signature_loads;
}

std::optional<bool> VerdictCache::find(const FileKey& key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void VerdictCache::store(const FileKey& key, bool deny) {
  if (entries_.size() > kMaxVerdictEntries) entries_.clear();
  entries_[key] = deny;
}

}  // namespace av::internal
