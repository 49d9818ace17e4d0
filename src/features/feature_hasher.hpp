#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace ember {

/// MurmurHash3, x86 32-bit variant, of `size` bytes with `seed`.
uint32_t murmur3_x86_32(const void* data, size_t size, uint32_t seed);

/// The hashing trick: each text lands in one of `n_bins` double bins chosen by
/// its MurmurHash3 (seed 0, read as signed); with `alternate_sign`, texts whose
/// hash is negative subtract instead of add.
struct FeatureHasher {
  FeatureHasher(int32_t bins, bool alternate);

  int32_t n_bins;
  bool alternate_sign;
  std::vector<double> bins;

  /// Adds 1.0 (or -1.0, see `alternate_sign`) to the bin of `text`.
  void add(std::string_view text);
  /// Adds `value` (negated likewise) to the bin of `text`.
  void add_pair(std::string_view text, double value);

  /// Appends the bins to `out` as floats.
  void append_to(std::vector<float>& out) const;
};

}  // namespace ember
