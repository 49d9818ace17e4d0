#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace av {

/// Occurrences of each byte value; 64-bit so that no buffer size can overflow them.
using ByteCounts = std::array<uint64_t, 256>;

/// Counts every byte value of [bytes, bytes + count).
ByteCounts count_bytes(const uint8_t* bytes, size_t count);

}  // namespace av
