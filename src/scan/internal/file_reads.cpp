/*
 * Reads files at explicit offsets with pread, so the descriptor's own position is neither used nor
 * moved, and keeps two scratch buffers per thread, which the trim at the end drops once a big file
 * has grown them.
 */
#include "scan/internal/file_reads.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace av::internal {
namespace {

ssize_t pread_retrying(int fd, uint8_t* buffer, size_t size, uint64_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, size, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

bool read_at(int fd, uint8_t* buffer, size_t size, uint64_t offset) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pread_retrying(fd, buffer + done, size - done, offset + done);
    // Zero is an early end and fails like an error; a short positive count goes round again for
    // the rest.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ends_at(int fd, uint64_t size) {
  uint8_t extra;
  return pread_retrying(fd, &extra, 1, size) == 0;
}

uint8_t* ReadBuffer::reserve(size_t size, size_t keep) {
  if (size <= capacity_) return data_.get();
  // Plain new[] of bytes: nothing is zero-filled.
  std::unique_ptr<uint8_t[]> grown(new uint8_t[size]);
  if (keep > 0) std::memcpy(grown.get(), data_.get(), std::min(keep, capacity_));
  // Growing frees the old block, so pointers from earlier calls die here; a failed allocation
  // above leaves the buffer as it was.
  data_ = std::move(grown);
  capacity_ = size;
  return data_.get();
}

void ReadBuffer::trim(size_t retained) {
  if (capacity_ <= retained) return;
  data_.reset();
  capacity_ = 0;
}

ReadBuffer& thread_read_buffer() {
  thread_local ReadBuffer buffer;
  return buffer;
}

std::vector<uint8_t>& thread_content_vector() {
  thread_local std::vector<uint8_t> content;
  return content;
}

void trim_thread_buffers() {
  thread_read_buffer().trim(kRetainedReadBytes);
  std::vector<uint8_t>& content = thread_content_vector();
  // Swapping with an empty vector frees the memory; clear() would keep the capacity.
  if (content.capacity() > kRetainedReadBytes) std::vector<uint8_t>().swap(content);
}

}  // namespace av::internal
