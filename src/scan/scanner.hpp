#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scan/scan_options.hpp"
#include "scan/signature_db.hpp"
#include "scan/threat.hpp"

namespace ai {
class Detector;
}

namespace av {

/// Emptying point of the result cache: a store that finds more entries than
/// this empties the cache whole before inserting.
inline constexpr size_t kMaxCacheEntries = 200'000;

/// Size of the one buffer that streams a file above the content-scan limit
/// through the hash.
inline constexpr size_t kHashChunkBytes = 1024 * 1024;

/// The scan engine: turns a file or a buffer into a verdict from the signature
/// table, the built-in test signature, the detector and the members of ZIP
/// archives, and remembers file results per path while nothing that decided
/// them has changed. Scans run on any number of threads at once; `mutex` is
/// held only to copy the options and for the cache.
class Scanner {
 public:
  /// Running totals of one top-level scan, shared by every archive level below it.
  struct ArchiveBudget {
    /// Uncompressed bytes admitted for extraction so far.
    uint64_t total_bytes = 0;
    /// Archive entries examined so far.
    uint64_t entries = 0;
  };

  /// The cached result for one path, with everything that must be unchanged
  /// for it to be reused.
  struct CacheEntry {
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
  };

  Scanner(std::shared_ptr<SignatureDB> sigdb, std::shared_ptr<ai::Detector> detector);

  /// Whether `scan_file` may answer from the result cache.
  enum class CacheUse {
    /// Answer from the cache when nothing that decided the result changed.
    Reuse,
    /// Read and classify afresh, then store: for a caller that knows the
    /// content changed although size and times may not show it (a write
    /// through a shared mapping).
    Refresh,
  };

  /// Scans the file at `path` (links followed), from the cache when it is
  /// unchanged and `cache` allows. Setting `cancel` ends a long read early
  /// with an error result.
  Threat scan_file(const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr,
                   CacheUse cache = CacheUse::Reuse) const;

  /// Scans bytes already in memory; `label` stands in for the path.
  Threat scan_bytes(const std::vector<uint8_t>& bytes, const std::string& label) const;

  /// The detection decision for `bytes`: fills `threat` (all but `path` and
  /// `size`). Archive members are classified recursively at `depth` + 1 with
  /// the same options and budget.
  void classify(const std::vector<uint8_t>& bytes, Threat& threat, const ScanOptions& options,
                ArchiveBudget& budget, int depth) const;

  /// Device and inode of the file whose bytes a scan read.
  struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
  };

  std::shared_ptr<SignatureDB> sigdb;
  std::shared_ptr<ai::Detector> detector;
  /// Whoever rewrites `options` does so under `mutex`, adds 1 to `generation`
  /// and clears `cache`.
  ScanOptions options;
  uint64_t generation = 0;
  mutable std::mutex mutex;
  /// Results by path text.
  mutable std::map<std::string, CacheEntry> cache;

 private:
  /// On a signature-table hit for `digest`, marks `threat` as known malware.
  bool match_feed(const std::vector<uint8_t>& digest, Threat& threat) const;
  /// `classify` for bytes read from a file: the system-file rule then vouches
  /// only for the file `scanned` identifies, so a path swapped for a system
  /// file after it was read cannot clear the content read before.
  void classify_read(const std::vector<uint8_t>& bytes, Threat& threat, const ScanOptions& options,
                     ArchiveBudget& budget, int depth, const FileIdentity* scanned) const;
  /// The model step: scores `bytes` when the options and the detector allow,
  /// applying the system-file rule; true when it decided the verdict.
  bool score_with_model(const std::vector<uint8_t>& bytes, Threat& threat, const ScanOptions& options,
                        const FileIdentity* scanned) const;
  /// Stores `entry` for `path_text` unless the options changed during the scan.
  void cache_result(const std::string& path_text, CacheEntry entry) const;
};

/// Whether `path` lies under a system folder (by its text, without resolving
/// anything) and names a root-owned file that neither group nor others may write.
bool is_system_location(const std::filesystem::path& path);

/// The same test on a status already taken of `path` (links followed).
bool is_system_location(const std::filesystem::path& path, const struct stat& st);

/// The platform's trust query for signed files. Linux has none: always false,
/// `publisher` untouched.
bool os_trusts_file(const std::filesystem::path& path, std::string* publisher);

}  // namespace av
