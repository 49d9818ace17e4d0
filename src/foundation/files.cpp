#include "foundation/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

#include "foundation/dir_fd.hpp"
#include "foundation/identifiers.hpp"
#include "foundation/private_folders.hpp"
#include "foundation/unique_fd.hpp"

namespace av {
namespace {

// A collision of 48 random bits is practically impossible; the bound only stops
// a loop on a folder that answers EEXIST for everything.
constexpr int kTemporaryNameAttempts = 8;

/// Bytes asked of the kernel per read.
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

bool write_all(int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

ReadStatus read_regular_file(const std::filesystem::path& path, uint64_t max_bytes,
                             std::string& content) {
  content.clear();
  // Non-blocking open, so that a FIFO without a writer cannot stall us; it is
  // then refused with devices below.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  // A FIFO or a device such as /dev/zero has no end; only regular files are read.
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return ReadStatus::CannotOpen;
  }
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return ReadStatus::TooLarge;
  try {
    content.reserve(static_cast<size_t>(st.st_size));
    for (;;) {
      // The size seen by fstat is only a hint: the file may grow while it is read.
      const size_t start = content.size();
      // One byte past the limit tells a file that grew beyond it.
      const uint64_t room = max_bytes - start;
      content.resize(start + static_cast<size_t>(room >= kReadChunk ? kReadChunk : room + 1));
      const ssize_t n = ::read(fd.get(), content.data() + start, content.size() - start);
      content.resize(start + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ReadStatus::ReadError;
      if (n == 0) return ReadStatus::Ok;
      if (content.size() > max_bytes) return ReadStatus::TooLarge;
    }
  } catch (const std::bad_alloc&) {
    // A size within the limit can still be more than memory allows.
    content.clear();
    content.shrink_to_fit();
    return ReadStatus::TooLarge;
  } catch (const std::length_error&) {
    content.clear();
    content.shrink_to_fit();
    return ReadStatus::TooLarge;
  }
}

std::string read_file(const std::filesystem::path& path, uint64_t max_bytes) {
  std::string content;
  const ReadStatus status = read_regular_file(path, max_bytes, content);
  if (status == ReadStatus::CannotOpen || status == ReadStatus::TooLarge) return {};
  return content;
}

bool write_file(const std::filesystem::path& path, std::string_view content,
                const WriteOptions& options, WriteReport* report) {
  const auto failed = [report](int code) {
    if (report) report->error = std::error_code(code, std::generic_category()).message();
    return false;
  };
  if (path.has_parent_path()) make_private_folders(path.parent_path());

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && fd < 0; ++attempt) {
    temporary = path.string() + ".tmp-" + random_hex(6);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY,
                static_cast<mode_t>(options.mode));
    if (fd < 0 && errno != EEXIST) return failed(errno);
  }
  if (fd < 0) return failed(EEXIST);

  int error = 0;
  // A second descriptor outlives the close below, so that the state is read
  // from the renamed file itself: the rename changes its inode change time,
  // and reading by name could find whatever replaced it since.
  UniqueFd kept;
  if (report) {
    kept.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!kept.valid()) error = errno;
  }
  if (error == 0 && (!write_all(fd, content) || (options.durable && ::fsync(fd) != 0))) {
    error = errno;
  }
  // close() reports delayed write errors (NFS, quota); a failure means the
  // temporary may be incomplete and must not replace the target.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    return failed(error);
  }
  if (report) {
    struct stat st;
    report->state.reset();
    if (::fstat(kept.get(), &st) == 0) report->state = FileState::of(st);
  }
  // The new name is in place; a folder that cannot be synced (a file system
  // without folder sync) leaves only the order of events to the kernel.
  if (options.durable) {
    sync_folder(AT_FDCWD, path.has_parent_path() ? path.parent_path().c_str() : ".");
  }
  return true;
}

}  // namespace av
