#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "features/internal/byte_counts.hpp"

// The groups of the feature vector, each appending its values to `out`.
namespace ember::internal {

inline constexpr size_t kGeneralCount = 7;
inline constexpr size_t kByteHistogramCount = 256;
inline constexpr size_t kByteEntropyCount = 256;
inline constexpr size_t kStringsCount = 177;

/// Size, entropy, the PE flag and the first four bytes.
void append_general(std::vector<float>& out, const std::vector<uint8_t>& bytes, double entropy,
                    bool is_pe);

/// Each byte value's share of the buffer.
void append_byte_histogram(std::vector<float>& out, const ByteCounts& counts);

/// Upper-nibble counts of 2048-byte windows, binned by window entropy.
void append_byte_entropy_histogram(std::vector<float>& out, const uint8_t* data, size_t size);

/// Printable-string statistics and pattern counters.
void append_strings(std::vector<float>& out, const uint8_t* data, size_t size);

}  // namespace ember::internal
