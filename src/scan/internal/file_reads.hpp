#pragma once

#include <cstddef>
#include <cstdint>

namespace av::internal {

/// Reads exactly `size` bytes at `offset` of `fd` with pread, retrying
/// interrupted calls; false on a read error or an early end.
bool read_at(int fd, uint8_t* buffer, size_t size, uint64_t offset);

/// Whether nothing can be read at `size`: the file still ends there, so a file
/// that grew while it was read is noticed.
bool ends_at(int fd, uint64_t size);

}  // namespace av::internal
