#include "quarantine/internal/scramble.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "foundation/dir_fd.hpp"
#include "foundation/encoding.hpp"
#include "foundation/files.hpp"
#include "foundation/sha256.hpp"

namespace av::internal {
namespace {

/// Bytes copied per step: memory stays constant whatever the file size.
constexpr size_t kCopyChunk = 64 * 1024;

}  // namespace

void scramble(char* data, size_t size, uint64_t offset) {
  // The key turned to start at `offset`, so that the loop below indexes it
  // with a mask and compiles to vector XORs.
  char key[kScrambleKeyLength];
  for (size_t k = 0; k < kScrambleKeyLength; ++k) {
    key[k] = kScrambleKey[(offset + k) % kScrambleKeyLength];
  }
  for (size_t i = 0; i < size; ++i) data[i] ^= key[i % kScrambleKeyLength];
}

CopyEnd xor_copy_file(int source_fd, uint64_t size, int dest_dirfd, const std::string& dest_name,
                      bool hash_output, std::string& digest, struct stat& created,
                      const std::atomic<bool>* cancel) {
  UniqueFd out = create_exclusive_at(dest_dirfd, dest_name, 0600);
  if (!out.valid()) return CopyEnd::Failed;
  if (::fstat(out.get(), &created) != 0) {
    // Without its identity the new file cannot be removed safely by name; it
    // is empty and ours, so removing the name is still right here.
    ::unlinkat(dest_dirfd, dest_name.c_str(), 0);
    return CopyEnd::Failed;
  }

  Sha256 hash;
  std::vector<char> buffer(kCopyChunk);
  uint64_t copied = 0;
  CopyEnd end = CopyEnd::Copied;
  for (;;) {
    if (cancel && *cancel) {
      end = CopyEnd::Cancelled;
      break;
    }
    // Once `size` bytes are in, one more is asked for: only the end may answer.
    const size_t want =
        copied < size ? static_cast<size_t>(std::min<uint64_t>(size - copied, kCopyChunk)) : 1;
    const ssize_t n = ::read(source_fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      end = CopyEnd::Failed;
      break;
    }
    if (n == 0) {
      if (copied != size) end = CopyEnd::OtherSize;  // it ended early: it shrank
      break;
    }
    if (copied == size) {
      end = CopyEnd::OtherSize;  // a byte past the size: it grew
      break;
    }
    const size_t count = static_cast<size_t>(n);
    if (!hash_output) hash.update(buffer.data(), count);
    scramble(buffer.data(), count, copied);
    if (hash_output) hash.update(buffer.data(), count);
    if (!write_all(out.get(), std::string_view(buffer.data(), count))) {
      end = CopyEnd::Failed;
      break;
    }
    copied += count;
  }
  // The copy must be on disk before anything relies on it (the original is
  // removed, or the payload is).
  if (end == CopyEnd::Copied && ::fsync(out.get()) != 0) end = CopyEnd::Failed;
  if (::close(out.release()) != 0 && end == CopyEnd::Copied) end = CopyEnd::Failed;
  if (end != CopyEnd::Copied) {
    unlink_if_same(dest_dirfd, dest_name, created);
    return end;
  }
  digest = to_hex(hash.finish());
  return CopyEnd::Copied;
}

}  // namespace av::internal
