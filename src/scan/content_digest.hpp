#pragma once

#include <cstdint>
#include <string>

namespace av {

/// The SHA-256 of the first `size` bytes of the regular file open as `fd`, in
/// lowercase hex, read in chunks as a scan reads them; empty when they cannot
/// all be read or the file does not end there (it grew or shrank meanwhile).
/// Reads nothing past `size` but one byte, however large the file has grown.
std::string content_digest(int fd, uint64_t size);

}  // namespace av
