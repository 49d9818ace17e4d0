/*
 * Keeps scan results in shards picked by the path's hash, each a map under its own lock, with
 * cache-wide totals of entries and bytes in atomics. Both ways of inserting end in one routine
 * that changes map and counters under the shard's lock; only the storing one checks the bounds
 * first, and empties all shards when one is passed. Lookups take the lock shared and copy results
 * out, so no caller holds a reference into a map.
 */
#include "scan/result_cache.hpp"

#include <functional>
#include <mutex>
#include <stdexcept>

namespace av {
namespace {

/// What a map node, its bucket slot and the key's bookkeeping cost beyond the texts.
constexpr size_t kEntryOverhead = sizeof(ScanCacheEntry) + sizeof(std::string) + 64;

size_t text_bytes(const Threat& t) {
  return t.path.size() + t.inner.size() + t.name.size() + t.detail.size() + t.sha256.size() +
         t.file_type.size();
}

}  // namespace

size_t ResultCache::entry_bytes(const std::string& path, const ScanCacheEntry& entry) {
  return kEntryOverhead + path.size() + text_bytes(entry.threat);
}

ResultCache::Shard& ResultCache::shard_of(const std::string& path) const {
  return shards_[std::hash<std::string>{}(path) % kShards];
}

bool ResultCache::find(const std::string& path, const ScanCacheEntry& current, Threat& threat) const {
  const Shard& shard = shard_of(path);
  std::shared_lock lock(shard.mutex);
  const auto it = shard.map.find(path);
  // An entry in another state counts as a miss and stays until a store replaces it or the cache is
  // emptied; `threat` is left untouched.
  if (it == shard.map.end() || !it->second.same_state(current)) return false;
  threat = it->second.threat;
  return true;
}

bool ResultCache::put(const std::string& path, ScanCacheEntry&& entry, bool replace) {
  // Measured first, because the moves below may empty the entry's texts.
  const size_t added = entry_bytes(path, entry);
  Shard& shard = shard_of(path);
  std::unique_lock lock(shard.mutex);
  auto it = shard.map.find(path);
  if (it != shard.map.end()) {
    if (!replace) return false;
    const size_t replaced = entry_bytes(path, it->second);
    it->second = std::move(entry);
    shard.bytes -= replaced;
    bytes_.fetch_sub(replaced, std::memory_order_relaxed);
  } else {
    shard.map.emplace(path, std::move(entry));
    entries_.fetch_add(1, std::memory_order_relaxed);
  }
  shard.bytes += added;
  bytes_.fetch_add(added, std::memory_order_relaxed);
  return true;
}

void ResultCache::store(const std::string& path, ScanCacheEntry entry) {
  const size_t added = entry_bytes(path, entry);
  // Also keeps `max_bytes_ - added` below from wrapping round. An entry already held for the path
  // stays.
  if (added > max_bytes_) return;
  // Two stores may both see a bound passed and both empty the cache: the
  // same outcome as one emptying, a little earlier. A replacement counts by
  // what it changes, looked up only near the bound.
  if (size() > max_entries_ ||
      (bytes() > max_bytes_ - added && bytes() - held_bytes(path) > max_bytes_ - added)) {
    // With a bound of 100 bytes and 90 held, a 20-byte entry replacing a 15-byte one does not get
    // here, as 75 is not above 80; under a new path it does.
    clear();
  }
  put(path, std::move(entry), true);
}

size_t ResultCache::held_bytes(const std::string& path) const {
  const Shard& shard = shard_of(path);
  std::shared_lock lock(shard.mutex);
  const auto it = shard.map.find(path);
  return it == shard.map.end() ? 0 : entry_bytes(path, it->second);
}

bool ResultCache::emplace(const std::string& path, ScanCacheEntry entry) {
  return put(path, std::move(entry), false);
}

void ResultCache::clear() {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    // Takes off only what this shard held, so that stores running in other shards stay counted.
    entries_.fetch_sub(shard.map.size(), std::memory_order_relaxed);
    bytes_.fetch_sub(shard.bytes, std::memory_order_relaxed);
    shard.map.clear();
    shard.bytes = 0;
  }
}

size_t ResultCache::count(const std::string& path) const {
  const Shard& shard = shard_of(path);
  std::shared_lock lock(shard.mutex);
  return shard.map.count(path);
}

ScanCacheEntry ResultCache::at(const std::string& path) const {
  const Shard& shard = shard_of(path);
  std::shared_lock lock(shard.mutex);
  return shard.map.at(path);
}

}  // namespace av
