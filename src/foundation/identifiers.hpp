#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace av {

/// `n` bytes from the system's random device as 2n lowercase hexadecimal digits.
std::string random_hex(size_t n);

/// System-clock milliseconds since the Unix epoch.
int64_t now_ms();

}  // namespace av
