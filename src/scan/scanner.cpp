#include "scan/scanner.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <stdexcept>

#include "foundation/dir_fd.hpp"
#include "foundation/encoding.hpp"
#include "foundation/file_state.hpp"
#include "foundation/paths.hpp"
#include "foundation/sha256.hpp"
#include "foundation/unique_fd.hpp"
#include "scan/cancel.hpp"
#include "scan/internal/file_reads.hpp"
#include "scan/internal/scan_texts.hpp"
#include "scan/zip_reader.hpp"

namespace av {
namespace {

/// The result for a scan that failed before or instead of classification.
Threat error_result(std::string path, int64_t size, std::string_view detail) {
  Threat threat;
  threat.path = std::move(path);
  threat.size = size;
  threat.verdict = Verdict::Error;
  threat.detail = detail;
  return threat;
}

/// State of the cached /proc/self/fd folder: not opened yet, or opened and
/// found missing; otherwise its descriptor.
constexpr int kFolderUnopened = -2;
constexpr int kFolderMissing = -1;
std::atomic<int> g_proc_fd_folder{kFolderUnopened};

/// This process's /proc/self/fd folder, opened once; -1 without /proc. A
/// forked child opens its own, since the inherited one names the parent's table.
int proc_fd_folder() {
  int folder = g_proc_fd_folder.load(std::memory_order_acquire);
  if (folder != kFolderUnopened) return folder;
  static std::once_flag registered;
  std::call_once(registered, [] {
    ::pthread_atfork(nullptr, nullptr, [] {
      const int inherited = g_proc_fd_folder.exchange(kFolderUnopened);
      if (inherited >= 0) ::close(inherited);
    });
  });
  const int opened = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
  folder = opened >= 0 ? opened : kFolderMissing;
  int expected = kFolderUnopened;
  if (!g_proc_fd_folder.compare_exchange_strong(expected, folder, std::memory_order_acq_rel)) {
    // Another thread got there first; use its descriptor.
    if (opened >= 0) ::close(opened);
    folder = expected;
  }
  return folder;
}

/// How a scanned file is opened: without waiting. A write lease that its
/// owner holds on the file would otherwise hold the open for the kernel's
/// lease-break time (45 s by default) per file; it fails at once instead
/// (EWOULDBLOCK), and the file is reported as not opened.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

/// Opens for reading the very file that `handle` (an O_PATH descriptor)
/// refers to, through its /proc link, so that nothing found at the path later
/// is opened instead.
UniqueFd reopen_for_reading(int handle, const std::filesystem::path& path, const struct stat& st) {
  UniqueFd fd;
  if (const int folder = proc_fd_folder(); folder >= 0) {
    char name[16];
    std::snprintf(name, sizeof name, "%d", handle);
    fd.reset(::openat(folder, name, kReadFlags));
  } else {
    // No /proc (a chroot or a bare container): open by name, where a FIFO
    // swapped in cannot stall us either, and keep it only when it is the
    // same file.
    fd.reset(::open(path.c_str(), kReadFlags));
    struct stat now;
    if (fd.valid() && (::fstat(fd.get(), &now) != 0 || !same_file(now, st))) fd.reset();
  }
  if (fd.valid() && !block_reads_again(fd.get())) fd.reset();
  return fd;
}

/// Gives a thread's read memory back when a scan leaves it above the retained size.
struct TrimReadBuffers {
  ~TrimReadBuffers() { internal::trim_thread_buffers(); }
};

std::string_view chunk_error(internal::ChunkRead end) {
  return end == internal::ChunkRead::Cancelled ? internal::kCancelled : internal::kChanged;
}

}  // namespace

Scanner::Scanner(std::shared_ptr<SignatureDB> sigdb, std::shared_ptr<ai::Detector> detector)
    : sigdb(std::move(sigdb)), detector(std::move(detector)) {}

Threat Scanner::scan_file(const std::filesystem::path& path, const std::atomic<bool>* cancel,
                          CacheUse cache_use) const {
  // A path-only descriptor follows links but opens nothing: no device is
  // touched and no FIFO blocks.
  const UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  return scan_handle(handle.get(), path, cancel, cache_use);
}

Threat Scanner::scan_handle(int handle, const std::filesystem::path& path,
                            const std::atomic<bool>* cancel, CacheUse cache_use) const {
  const std::string path_text = path_str(path);
  // Every fact below comes from this one file.
  struct stat st;
  if (handle < 0 || ::fstat(handle, &st) != 0 || !S_ISREG(st.st_mode)) {
    return error_result(path_text, 0, internal::kNotRegular);
  }
  const FileState opened = FileState::of(st);
  const int64_t size = static_cast<int64_t>(opened.size);
  if (opened.size > kMaxHashBytes) return error_result(path_text, size, internal::kTooLarge);

  // One read of the table's content serves the cache key and every lookup.
  const std::shared_ptr<const SignatureDB::Data> feed = sigdb ? sigdb->snapshot() : nullptr;
  CacheEntry state;
  state.size = opened.size;
  state.mtime = opened.mtime;
  state.ctime = opened.ctime;
  state.device = opened.device;
  state.inode = opened.inode;
  state.sig_version = feed ? feed->version : 0;
  state.sig_loads = feed ? feed->load_number : 0;
  ScanOptions scan_options;
  {
    std::lock_guard lock(mutex);
    scan_options = options;
    state.generation = generation;
  }
  Threat threat;
  if (cache_use == CacheUse::Reuse && cache.find(path_text, state, threat)) return threat;

  const UniqueFd fd = reopen_for_reading(handle, path, st);
  if (!fd.valid()) return error_result(path_text, size, internal::kCannotOpen);

  threat = scan_open_file(fd.get(), opened, path_text, cancel, scan_options, feed.get());

  // Only a result for content that stayed the same throughout is kept, and
  // only while the options it was made under are still in force; a cancel
  // may have cut an archive short.
  if (threat.verdict != Verdict::Error && !cancel_requested(cancel) && ::fstat(fd.get(), &st) == 0 &&
      FileState::of(st) == opened) {
    bool current;
    {
      std::lock_guard lock(mutex);
      current = generation == state.generation;
    }
    if (current) {
      try {
        state.threat = threat;
        cache.store(path_text, std::move(state));
      } catch (const std::bad_alloc&) {
        // The cache is an optimisation; the result stands without it.
      }
    }
  }
  return threat;
}

Threat Scanner::scan_descriptor(int fd, const std::string& label,
                                const std::atomic<bool>* cancel) const {
  return *scan_descriptor_within(fd, label, cancel, std::nullopt);
}

std::optional<Threat> Scanner::scan_if_short(int fd, const std::string& label, uint64_t max_bytes,
                                             const std::atomic<bool>* cancel) const {
  return scan_descriptor_within(fd, label, cancel, max_bytes);
}

std::optional<Threat> Scanner::scan_descriptor_within(int fd, const std::string& label,
                                                      const std::atomic<bool>* cancel,
                                                      std::optional<uint64_t> short_limit) const {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return error_result(label, 0, internal::kNotRegular);
  }
  const FileState opened = FileState::of(st);
  const int64_t size = static_cast<int64_t>(opened.size);
  // The size the read goes by, from this scan's own look at the file.
  if (short_limit && opened.size > *short_limit) return std::nullopt;
  if (opened.size > kMaxHashBytes) return error_result(label, size, internal::kTooLarge);

  const std::shared_ptr<const SignatureDB::Data> feed = sigdb ? sigdb->snapshot() : nullptr;
  bool found_long = false;
  Threat threat = scan_open_file(fd, opened, label, cancel, current_options(), feed.get(),
                                 short_limit ? &found_long : nullptr);
  if (found_long) return std::nullopt;
  return threat;
}

bool Scanner::opens_as_archive(int fd, const struct stat& st) const {
  if (!S_ISREG(st.st_mode)) return false;
  const ScanOptions scan_options = current_options();
  if (!within_content_limit(scan_options, static_cast<uint64_t>(st.st_size))) return false;
  uint8_t head[4];
  return internal::read_at(fd, head, sizeof head, 0) &&
         archive_step_applies(scan_options, ByteView(head, sizeof head));
}

ScanOptions Scanner::current_options() const {
  std::lock_guard lock(mutex);
  return options;
}

bool Scanner::within_content_limit(const ScanOptions& options, uint64_t size) {
  return options.max_scan_bytes >= 0 && size <= static_cast<uint64_t>(options.max_scan_bytes);
}

Threat Scanner::scan_open_file(int fd, const FileState& opened, const std::string& label,
                               const std::atomic<bool>* cancel, const ScanOptions& scan_options,
                               const SignatureDB::Data* feed, bool* found_long) const {
  const int64_t size = static_cast<int64_t>(opened.size);
  Threat threat;
  threat.path = label;
  threat.size = size;
  const FileIdentity scanned{opened.device, opened.inode};
  const ScanRun run{scan_options, feed, &scanned, cancel, found_long};
  try {
    const TrimReadBuffers trim;
    const std::string_view error = read_and_classify(fd, opened.size, cancel, run, threat);
    if (!error.empty()) return error_result(label, size, error);
  } catch (const std::bad_alloc&) {
    return error_result(label, size, internal::kOutOfMemory);
  } catch (const std::length_error&) {
    return error_result(label, size, internal::kOutOfMemory);
  }
  threat.file = opened;
  return threat;
}

std::string_view Scanner::read_and_classify(int fd, uint64_t size, const std::atomic<bool>* cancel,
                                            const ScanRun& run, Threat& threat) const {
  using internal::ChunkRead;
  const ScanOptions& options = run.options;
  internal::ReadBuffer& buffer = internal::thread_read_buffer();
  Sha256 hash;

  // Above the content limit only the hash is looked up.
  const bool classifiable = within_content_limit(options, size);
  // The first chunk tells whether a later step needs the whole content: the
  // built-in signature (small files, which this chunk holds whole) or the
  // archive step, which a scan that must stay short does not take on.
  const size_t first = static_cast<size_t>(std::min<uint64_t>(size, kHashChunkBytes));
  const auto opens_archive = [&](const uint8_t* head) {
    return classifiable && archive_step_applies(options, ByteView(head, first));
  };

  ArchiveBudget budget;
  if (model_step_applies(options, size)) {
    // The model takes a vector: read straight into the thread's reused one.
    std::vector<uint8_t>& content = internal::thread_content_vector();
    content.resize(static_cast<size_t>(size));
    const auto into = [&content](uint64_t at, size_t) { return content.data() + at; };
    ChunkRead end = internal::read_hashing(fd, 0, first, kHashChunkBytes, hash, cancel, into);
    if (end != ChunkRead::Done) return chunk_error(end);
    if (run.found_long && opens_archive(content.data())) {
      *run.found_long = true;
      return {};
    }
    end = internal::read_hashing(fd, first, size, kHashChunkBytes, hash, cancel, into);
    if (end != ChunkRead::Done) return chunk_error(end);
    if (!internal::ends_at(fd, size)) return internal::kChanged;
    const std::vector<uint8_t> digest = hash.finish();
    classify_content(Content{ByteView(content), &content, &digest}, threat, run, budget, 0);
    return {};
  }

  uint8_t* data = buffer.reserve(kHashChunkBytes);
  ChunkRead end = internal::read_hashing(fd, 0, first, kHashChunkBytes, hash, cancel,
                                         [data](uint64_t, size_t) { return data; });
  if (end != ChunkRead::Done) return chunk_error(end);
  const bool archive = opens_archive(data);
  if (archive && run.found_long) {
    *run.found_long = true;
    return {};
  }
  const bool whole = classifiable && (size == first || archive);
  if (whole) {
    data = buffer.reserve(static_cast<size_t>(size), first);
    end = internal::read_hashing(fd, first, size, kHashChunkBytes, hash, cancel,
                                 [data](uint64_t at, size_t) { return data + at; });
  } else {
    end = internal::read_hashing(fd, first, size, kHashChunkBytes, hash, cancel,
                                 [data](uint64_t, size_t) { return data; });
  }
  if (end != ChunkRead::Done) return chunk_error(end);
  if (!internal::ends_at(fd, size)) return internal::kChanged;
  const std::vector<uint8_t> digest = hash.finish();
  if (whole) {
    classify_content(Content{ByteView(data, static_cast<size_t>(size)), nullptr, &digest}, threat,
                     run, budget, 0);
    return {};
  }
  // Nothing after the feed lookup applies: too large for the built-in
  // signature, not scored, no archive. Above the content limit a miss leaves
  // the content unchecked, which the result says.
  threat.sha256 = to_hex(digest);
  if (!match_feed(run.feed, digest, threat) && !classifiable) {
    threat.verdict = Verdict::Error;
    threat.detail = internal::kHashOnly;
  }
  return {};
}

Threat Scanner::scan_bytes(const std::vector<uint8_t>& bytes, const std::string& label,
                           ArchiveUse archives) const {
  Threat threat;
  threat.path = label;
  threat.size = static_cast<int64_t>(bytes.size());
  ScanOptions scan_options = current_options();
  if (archives == ArchiveUse::Never) scan_options.scan_archives = false;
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
