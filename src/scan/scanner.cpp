#include "scan/scanner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <stdexcept>

#include "foundation/encoding.hpp"
#include "foundation/paths.hpp"
#include "foundation/unique_fd.hpp"
#include "scan/internal/file_reads.hpp"
#include "foundation/sha256.hpp"
#include "scan/internal/scan_texts.hpp"

namespace av {
namespace {

int64_t nanoseconds(const struct timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

/// What identifies one state of a file's content.
struct FileState {
  uint64_t size = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
  uint64_t device = 0;
  uint64_t inode = 0;

  static FileState of(const struct stat& st) {
    return {static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim),
            static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  bool operator==(const FileState&) const = default;
};

/// The result for a scan that failed before or instead of classification.
Threat error_result(std::string path, int64_t size, std::string_view detail) {
  Threat threat;
  threat.path = std::move(path);
  threat.size = size;
  threat.verdict = Verdict::Error;
  threat.detail = detail;
  return threat;
}

}  // namespace

Scanner::Scanner(std::shared_ptr<SignatureDB> sigdb, std::shared_ptr<ai::Detector> detector)
    : sigdb(std::move(sigdb)), detector(std::move(detector)) {}

Threat Scanner::scan_file(const std::filesystem::path& path, const std::atomic<bool>* cancel,
                          CacheUse cache_use) const {
  const std::string path_text = path_str(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return error_result(path_text, 0, internal::kNotRegular);
  }
  const FileState listed = FileState::of(st);
  // Loads first: a load between the two reads then only causes a miss.
  const uint64_t sig_loads = sigdb ? sigdb->load_count() : 0;
  const uint64_t sig_version = sigdb ? sigdb->version() : 0;

  ScanOptions scan_options;
  uint64_t scan_generation;
  {
    std::lock_guard lock(mutex);
    scan_options = options;
    scan_generation = generation;
    const auto hit = cache_use == CacheUse::Reuse ? cache.find(path_text) : cache.end();
    if (hit != cache.end()) {
      const CacheEntry& e = hit->second;
      if (e.size == listed.size && e.mtime == listed.mtime && e.ctime == listed.ctime &&
          e.device == listed.device && e.inode == listed.inode && e.sig_version == sig_version &&
          e.sig_loads == sig_loads && e.generation == scan_generation) {
        return e.threat;
      }
    }
  }

  // Non-blocking, so that a FIFO or device swapped in after the status query
  // cannot stall the scan; it then fails the regular-file check below.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return error_result(path_text, static_cast<int64_t>(listed.size), internal::kCannotOpen);
  if (::fstat(fd.get(), &st) != 0) {
    return error_result(path_text, static_cast<int64_t>(listed.size), internal::kCannotRead);
  }
  if (!S_ISREG(st.st_mode)) return error_result(path_text, 0, internal::kNotRegular);
  // From here on everything describes the file actually opened.
  const FileState opened = FileState::of(st);
  const int64_t size = static_cast<int64_t>(opened.size);

  Threat threat;
  threat.path = path_text;
  threat.size = size;
  try {
    if (scan_options.max_scan_bytes < 0 || static_cast<uint64_t>(scan_options.max_scan_bytes) < opened.size) {
      // Too large to classify: only its hash is looked up.
      std::vector<uint8_t> chunk(kHashChunkBytes);
      Sha256 hash;
      for (uint64_t taken = 0; taken < opened.size;) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
          return error_result(path_text, size, internal::kCancelled);
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(opened.size - taken, chunk.size()));
        if (!internal::read_at(fd.get(), chunk.data(), want, taken)) return error_result(path_text, size, internal::kChanged);
        hash.update(chunk.data(), want);
        taken += want;
      }
      if (!internal::ends_at(fd.get(), opened.size)) return error_result(path_text, size, internal::kChanged);
      const std::vector<uint8_t> digest = hash.finish();
      threat.sha256 = to_hex(digest);
      if (!match_feed(digest, threat)) {
        threat.verdict = Verdict::Error;
        threat.detail = internal::kHashOnly;
      }
    } else {
      std::vector<uint8_t> content(static_cast<size_t>(opened.size));
      if (!internal::read_at(fd.get(), content.data(), content.size(), 0) || !internal::ends_at(fd.get(), opened.size)) {
        return error_result(path_text, size, internal::kChanged);
      }
      ArchiveBudget budget;
      const FileIdentity scanned{opened.device, opened.inode};
      classify_read(content, threat, scan_options, budget, 0, &scanned);
    }
  } catch (const std::bad_alloc&) {
    return error_result(path_text, size, internal::kOutOfMemory);
  } catch (const std::length_error&) {
    return error_result(path_text, size, internal::kOutOfMemory);
  }

  // Only a result for content that stayed the same throughout is kept.
  if (threat.verdict != Verdict::Error && ::fstat(fd.get(), &st) == 0 && FileState::of(st) == opened) {
    CacheEntry entry;
    entry.size = opened.size;
    entry.mtime = opened.mtime;
    entry.ctime = opened.ctime;
    entry.device = opened.device;
    entry.inode = opened.inode;
    entry.sig_version = sig_version;
    entry.sig_loads = sig_loads;
    entry.generation = scan_generation;
    entry.threat = threat;
    try {
      cache_result(path_text, std::move(entry));
    } catch (const std::bad_alloc&) {
      // The cache is an optimisation; the result stands without it.
    }
  }
  return threat;
}

void Scanner::cache_result(const std::string& path_text, CacheEntry entry) const {
  std::lock_guard lock(mutex);
  // Options that changed during the scan make the result stale already.
  if (generation != entry.generation) return;
  if (cache.size() > kMaxCacheEntries) cache.clear();
  cache.insert_or_assign(path_text, std::move(entry));
}

Threat Scanner::scan_bytes(const std::vector<uint8_t>& bytes, const std::string& label) const {
  Threat threat;
  threat.path = label;
  threat.size = static_cast<int64_t>(bytes.size());
  ScanOptions scan_options;
  {
    std::lock_guard lock(mutex);
    scan_options = options;
  }
  try {
    ArchiveBudget budget;
    classify(bytes, threat, scan_options, budget, 0);
  } catch (const std::bad_alloc&) {
    return error_result(label, static_cast<int64_t>(bytes.size()), internal::kOutOfMemory);
  } catch (const std::length_error&) {
    return error_result(label, static_cast<int64_t>(bytes.size()), internal::kOutOfMemory);
  }
  return threat;
}

}  // namespace av
