#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "scan/threat.hpp"

namespace av {

/// Emptying point of the result cache: a store that finds more entries than
/// this empties the cache whole before inserting.
inline constexpr size_t kMaxCacheEntries = 200'000;

/// The same by size: a store that would take the cache's bytes (texts and
/// bookkeeping, estimated) above this empties it whole first. Ordinary
/// results reach the entry bound well before it; it stops a run of large
/// records (long paths, long archive details) from filling memory.
inline constexpr size_t kMaxCacheBytes = 256ull * 1024 * 1024;

/// The cached result for one path, with everything that must be unchanged for
/// it to be reused.
struct ScanCacheEntry {
  uint64_t size = 0;
  /// Last-write time, nanoseconds since the Unix epoch.
  int64_t mtime = 0;
  /// Signature feed version when scanned, 0 without a feed.
  uint64_t sig_version = 0;
  /// Options generation the scan used.
  uint64_t generation = 0;
  Threat threat;
  /// Inode change time, nanoseconds since the Unix epoch: unlike the
  /// last-write time, a file's owner cannot set it back.
  int64_t ctime = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  /// Signature table loads so far: a new feed under an old version number
  /// still moves it.
  uint64_t sig_loads = 0;

  /// Whether both describe the same file state, feed and options (all but the threat).
  bool same_state(const ScanCacheEntry& other) const {
    return size == other.size && mtime == other.mtime && ctime == other.ctime &&
           device == other.device && inode == other.inode && sig_version == other.sig_version &&
           sig_loads == other.sig_loads && generation == other.generation;
  }
};

/// Scan results by path text, bounded by entries and by bytes; emptied whole
/// when either bound is passed. Shards with reader-writer locks let any
/// number of scans look up at once; a store locks one shard briefly. Every
/// operation may run on any thread.
class ResultCache {
 public:
  explicit ResultCache(size_t max_entries = kMaxCacheEntries, size_t max_bytes = kMaxCacheBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  ResultCache(const ResultCache&) = delete;
  ResultCache& operator=(const ResultCache&) = delete;

  /// The threat cached for `path` when its entry has the state of `current`.
  bool find(const std::string& path, const ScanCacheEntry& current, Threat& threat) const;

  /// Inserts or replaces the entry for `path`, emptying the cache whole first
  /// when it holds more than its entry bound or the entry would take it past
  /// its byte bound. An entry larger than the byte bound alone is not kept.
  void store(const std::string& path, ScanCacheEntry entry);

  /// Inserts an entry for `path` unless one is there, without the emptying
  /// rule; true when inserted.
  bool emplace(const std::string& path, ScanCacheEntry entry);

  /// Empties the cache.
  void clear();

  size_t size() const { return entries_.load(std::memory_order_relaxed); }
  /// Estimated bytes held.
  size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  size_t count(const std::string& path) const;
  /// A copy of the entry for `path`; throws std::out_of_range when there is none.
  ScanCacheEntry at(const std::string& path) const;

  /// The bytes an entry for `path` is counted as.
  static size_t entry_bytes(const std::string& path, const ScanCacheEntry& entry);

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, ScanCacheEntry> map;
    /// Counted bytes of `map`.
    size_t bytes = 0;
  };

  Shard& shard_of(const std::string& path) const;
  /// Counted bytes of the entry for `path`, 0 without one.
  size_t held_bytes(const std::string& path) const;
  /// Adds or replaces under the shard's lock; keeps the counters.
  bool put(const std::string& path, ScanCacheEntry&& entry, bool replace);

  size_t max_entries_;
  size_t max_bytes_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<size_t> entries_{0};
  std::atomic<size_t> bytes_{0};
};

}  // namespace av
