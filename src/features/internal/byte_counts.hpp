#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/byte_counts.hpp"

namespace ember::internal {

using av::ByteCounts;
using av::count_bytes;

/// `byte_entropy` of a range whose counts are already known; the range is only
/// read again to find the order in which its distinct values first occur, and
/// `walked`, when given, receives the number of bytes that read took.
double entropy_from_counts(const ByteCounts& counts, const uint8_t* bytes, size_t count,
                           size_t* walked = nullptr);

/// The entropy sum itself: `values[0..distinct)` are the distinct byte values
/// in order of first occurrence, `total` the length of the range (not 0).
double entropy_in_order(const ByteCounts& counts, const uint8_t* values, size_t distinct,
                        size_t total);

}  // namespace ember::internal
