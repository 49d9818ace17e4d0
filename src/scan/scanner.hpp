#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/byte_view.hpp"
#include "foundation/file_state.hpp"
#include "scan/result_cache.hpp"
#include "scan/scan_options.hpp"
#include "scan/signature_db.hpp"
#include "scan/threat.hpp"

namespace ai {
class Detector;
}

namespace av {

/// Size of the chunks in which a file is read and hashed as it arrives; the
/// one buffer of a file above the content-scan limit.
inline constexpr size_t kHashChunkBytes = 256 * 1024;

/// Largest file a scan reads at all: a larger one (a sparse file costs nothing
/// to create) gets an error result without a byte read, since only hashing it
/// could take hours.
inline constexpr uint64_t kMaxHashBytes = 4ull * 1024 * 1024 * 1024;

/// The scan engine: turns a file or a buffer into a verdict from the signature
/// table, the built-in test signature, the detector and the members of ZIP
/// archives, and remembers file results per path while nothing that decided
/// them has changed. Scans run on any number of threads at once; `mutex` is
/// held only to copy the options and generation, and to check the generation
/// before a result is cached. The cache and the signature table lock
/// themselves, briefly, and never take `mutex`.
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
  using CacheEntry = ScanCacheEntry;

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
  /// with an error result (it is looked at before every chunk read).
  Threat scan_file(const std::filesystem::path& path, const std::atomic<bool>* cancel = nullptr,
                   CacheUse cache = CacheUse::Reuse) const;

  /// Scans like `scan_file` the file that `handle` refers to (any descriptor,
  /// an O_PATH one included), found at `path`: only that very file is read,
  /// whatever `path` leads to by now, and the cache entry of `path` answers
  /// only for this file in its present state. A handle that is no regular
  /// file (or -1) gives the error result of a path that is none.
  Threat scan_handle(int handle, const std::filesystem::path& path,
                     const std::atomic<bool>* cancel = nullptr,
                     CacheUse cache = CacheUse::Reuse) const;

  /// Scans the regular file open for reading as `fd`, whoever may have the
  /// name it was opened under by now; `label` stands in for the path. The
  /// result cache is neither asked nor filled (it is keyed by path). `cancel`
  /// works as for `scan_file`.
  Threat scan_descriptor(int fd, const std::string& label,
                         const std::atomic<bool>* cancel = nullptr) const;

  /// Scans like `scan_descriptor`, but only while the scan stays short by what
  /// it reads itself: a file of at most `max_bytes` that it does not open as
  /// a ZIP archive (an archive bomb is small, and takes minutes). For any
  /// other file nothing, as soon as its size or its first chunk shows it, and
  /// nothing is classified: the caller hands it to a lane for long scans.
  /// Deciding from its own reading, not from a look the caller took earlier,
  /// it cannot be made to run a long scan by a file changed in between.
  std::optional<Threat> scan_if_short(int fd, const std::string& label, uint64_t max_bytes,
                                      const std::atomic<bool>* cancel = nullptr) const;

  /// Whether a scan of bytes in memory opens ZIP archives among them.
  enum class ArchiveUse {
    /// As the options say.
    AsOptions,
    /// Never: for a caller that judges the bytes themselves only (a program
    /// about to run, whose archive members the kernel never runs).
    Never,
  };

  /// Whether a scan of the regular file open as `fd`, whose status is `st`,
  /// would open it as a ZIP archive under the current options, unless a
  /// signature decides first: archives are on, the file is within the
  /// content-scan limit and it begins like one. Reads its first bytes; false
  /// when they cannot be read. For a caller that schedules scans by their
  /// cost (an archive bomb is small).
  bool opens_as_archive(int fd, const struct stat& st) const;

  /// Scans bytes already in memory; `label` stands in for the path.
  Threat scan_bytes(const std::vector<uint8_t>& bytes, const std::string& label,
                    ArchiveUse archives = ArchiveUse::AsOptions) const;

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
  /// Results by path text. It locks itself, so a lookup never waits for
  /// `mutex`; clearing it under `mutex` is allowed (`mutex` first).
  mutable ResultCache cache;

 private:
  /// What one top-level scan shares with every archive level below it.
  struct ScanRun {
    const ScanOptions& options;
    /// The signature table's content, read once for the whole scan; null without one.
    const SignatureDB::Data* feed;
    /// The file whose bytes were read: the system-file rule then vouches only
    /// for that file, so a path swapped for a system file after it was read
    /// cannot clear the content read before. Null for buffers.
    const FileIdentity* scanned;
    /// Set to end the archive step early (it is looked at while a member is
    /// extracted); null when nothing cancels.
    const std::atomic<bool>* cancel = nullptr;
    /// For a scan that must stay short: set, and nothing classified, when the
    /// content turns out to be an archive that the scan would open. Null when
    /// any scan may run.
    bool* found_long = nullptr;
  };

  /// Bytes to classify, with what the caller has of them already.
  struct Content {
    ByteView bytes;
    /// The same bytes as a vector, which the model step needs; null when the
    /// caller holds them elsewhere (the step then copies them, if it runs).
    const std::vector<uint8_t>* vector = nullptr;
    /// Their SHA-256 when hashed while they were read, else null.
    const std::vector<uint8_t>* digest = nullptr;
  };

  /// `scan_descriptor`, or with `short_limit` `scan_if_short` with it.
  std::optional<Threat> scan_descriptor_within(int fd, const std::string& label,
                                               const std::atomic<bool>* cancel,
                                               std::optional<uint64_t> short_limit) const;
  /// Reads and classifies the regular file open as `fd`, whose state is
  /// `opened`; an error result when it cannot be read whole. With
  /// `found_long`, as `ScanRun::found_long` says.
  Threat scan_open_file(int fd, const FileState& opened, const std::string& label,
                        const std::atomic<bool>* cancel, const ScanOptions& scan_options,
                        const SignatureDB::Data* feed, bool* found_long = nullptr) const;
  /// Reads the opened file `fd` of `size` bytes, hashing every chunk as it
  /// lands, and classifies it; holds the whole content only when a step
  /// after the feed lookup needs it. Fills `threat` or answers an error text.
  std::string_view read_and_classify(int fd, uint64_t size, const std::atomic<bool>* cancel,
                                     const ScanRun& run, Threat& threat) const;
  /// The detection decision, with the detail capped.
  void classify_content(const Content& content, Threat& threat, const ScanRun& run,
                        ArchiveBudget& budget, int depth) const;
  /// The steps of the decision in order; see `classify`.
  void decide(const Content& content, Threat& threat, const ScanRun& run, ArchiveBudget& budget,
              int depth) const;
  /// Whether the archive step runs for content beginning with `head` (at
  /// least its first 4 bytes) once nothing before it decided.
  static bool archive_step_applies(const ScanOptions& options, ByteView head);
  /// Whether content of `size` bytes is classified, not only hashed and
  /// looked up.
  static bool within_content_limit(const ScanOptions& options, uint64_t size);
  /// A copy of `options`, taken under `mutex`.
  ScanOptions current_options() const;
  /// The archive step for content that begins like a ZIP archive.
  void scan_archive(ByteView bytes, Threat& threat, const ScanRun& run, ArchiveBudget& budget,
                    int depth) const;
  /// On a signature-table hit for `digest`, marks `threat` as known malware.
  static bool match_feed(const SignatureDB::Data* feed, const std::vector<uint8_t>& digest,
                         Threat& threat);
  /// Whether the model step runs for `size` bytes under `options`.
  bool model_step_applies(const ScanOptions& options, uint64_t size) const;
  /// The model step: scores the content when the options and the detector
  /// allow, applying the system-file rule; true when it decided the verdict.
  bool score_with_model(const Content& content, Threat& threat, const ScanRun& run) const;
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
