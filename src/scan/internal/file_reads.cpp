#include "scan/internal/file_reads.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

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
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ends_at(int fd, uint64_t size) {
  uint8_t extra;
  return pread_retrying(fd, &extra, 1, size) == 0;
}

}  // namespace av::internal
