#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace av {

/// Largest feed file that `load` reads.
inline constexpr uint64_t kMaxFeedBytes = 512ull * 1024 * 1024;
/// Most entries (keys) a feed may hold.
inline constexpr uint32_t kMaxFeedEntries = 16'000'000;
/// Most distinct detection names a feed may hold.
inline constexpr uint32_t kMaxFeedNames = 100'000;

/// Signature key of a SHA-256 digest: its first 8 bytes, most significant first.
uint64_t signature_key(const uint8_t* digest);

/// The signature table: detection names keyed by the first 64 bits of a file's
/// SHA-256. Content comes from an "AVSG1" feed; each load publishes a new
/// immutable snapshot, and a lookup keeps the snapshot it started with.
class SignatureDB {
 public:
  /// One loaded feed, immutable once published.
  struct Data {
    uint64_t version = 0;
    std::vector<uint64_t> keys;         // non-decreasing
    std::vector<uint32_t> name_index;   // parallel to keys, indexes into names
    std::vector<std::string> names;
    /// Which successful load published it: 1 for the first, one more for each
    /// later one, also when a new feed repeats the version number.
    uint64_t load_number = 0;

    /// Looks up the key of `digest` (its first 8 bytes); sets `name` on a hit.
    bool lookup(const uint8_t* digest, std::string& name) const;
  };

  SignatureDB() = default;
  SignatureDB(const SignatureDB&) = delete;
  SignatureDB& operator=(const SignatureDB&) = delete;

  /// Validates the feed at `path` and makes it the content. On failure the
  /// previous content stays and the reason goes to `error` when it is not null.
  bool load(const std::filesystem::path& path, std::string* error);

  /// Looks up the key of `digest` (its first 8 bytes); sets `name` on a hit.
  bool lookup(const uint8_t* digest, std::string& name) const;

  /// The content in force, null without content. A scan takes it once and
  /// asks the snapshot, so that its lookups take no lock and change no shared
  /// counter, and it keeps the content it started with.
  std::shared_ptr<const Data> snapshot() const {
    std::shared_lock read(mutex);
    return data;
  }

  /// Whether `data` holds the EICAR test file string (buffers of 68 to 1024 bytes).
  static bool builtin_match(const uint8_t* data, size_t size, std::string& name);

  bool loaded() const;
  /// Version of the content, 0 without content.
  uint64_t version() const;
  /// Entries of the content, 0 without content.
  size_t count() const;
  /// Number of successful loads so far: changes with every new content, also
  /// when a new feed repeats the version number.
  uint64_t load_count() const;

  /// Writes a feed of `pairs` (key, name) through a temporary sibling and a
  /// rename. Refuses, with a reason, a feed that `load` would refuse.
  static bool write(const std::filesystem::path& path, uint64_t version,
                    std::vector<std::pair<uint64_t, std::string>> pairs, std::string* error);

 private:
  /// Serialises whole loads, so that the newest file read is the one published
  /// and load numbers follow the order of publication.
  std::mutex load_mutex;
  /// Guards `data`; held only for a pointer copy or swap.
  mutable std::shared_mutex mutex;
  /// Published whole by a load.
  std::shared_ptr<const Data> data;
  /// Successful loads so far; written under `load_mutex`.
  uint64_t loads = 0;
};

}  // namespace av
