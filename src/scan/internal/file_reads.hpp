#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/sha256.hpp"
#include "scan/cancel.hpp"

namespace av::internal {

/// Reads exactly `size` bytes at `offset` of `fd` with pread, retrying
/// interrupted calls; false on a read error or an early end.
bool read_at(int fd, uint8_t* buffer, size_t size, uint64_t offset);

/// Whether nothing can be read at `size`: the file still ends there, so a file
/// that grew while it was read is noticed.
bool ends_at(int fd, uint64_t size);

/// How a chunked read ended.
enum class ChunkRead { Done, Cancelled, Failed };

/// Reads bytes [from, to) of `fd` in chunks of at most `chunk` bytes, each to
/// the memory `place(offset, length)` answers, and adds each chunk to `hash`
/// while it is still in the processor's cache. `cancel`, when not null, is
/// looked at before every chunk. Failed: a read error, or the file ended early.
template <class Place>
ChunkRead read_hashing(int fd, uint64_t from, uint64_t to, size_t chunk, Sha256& hash,
                       const std::atomic<bool>* cancel, Place&& place) {
  for (uint64_t at = from; at < to;) {
    if (cancel_requested(cancel)) return ChunkRead::Cancelled;
    const size_t length = static_cast<size_t>(std::min<uint64_t>(to - at, chunk));
    uint8_t* out = place(at, length);
    if (!read_at(fd, out, length, at)) return ChunkRead::Failed;
    hash.update(out, length);
    at += length;
  }
  return ChunkRead::Done;
}

/// A thread's scratch memory for reading files: grown on demand, never
/// zero-filled, reused from file to file.
class ReadBuffer {
 public:
  size_t capacity() const { return capacity_; }
  /// Makes room for `size` bytes, keeping the first `keep`; throws
  /// std::bad_alloc when memory runs out.
  uint8_t* reserve(size_t size, size_t keep = 0);
  /// Gives memory above `retained` bytes back.
  void trim(size_t retained);

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

/// After a file that needed more than this, a thread's read memory is given back.
inline constexpr size_t kRetainedReadBytes = 8 * 1024 * 1024;

/// The calling thread's read buffer for file scans.
ReadBuffer& thread_read_buffer();
/// The calling thread's vector for content the model step scores (it takes a vector).
std::vector<uint8_t>& thread_content_vector();
/// Trims both of the calling thread's buffers back to `kRetainedReadBytes`.
void trim_thread_buffers();

}  // namespace av::internal
