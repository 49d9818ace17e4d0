#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "features/string_patterns.hpp"

namespace ember::internal {

/// The rows of `string_patterns` that one string matched.
class PatternHits {
 public:
  void set(size_t row) { words_[row / 64] |= uint64_t{1} << (row % 64); }
  bool test(size_t row) const { return (words_[row / 64] >> (row % 64)) & 1; }

  /// Calls `visit(row)` for each matched row in ascending order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (size_t w = 0; w < 2; ++w) {
      for (uint64_t bits = words_[w]; bits != 0; bits &= bits - 1) {
        visit(64 * w + static_cast<size_t>(__builtin_ctzll(bits)));
      }
    }
  }

 private:
  static_assert(kStringPatternCount <= 128);
  uint64_t words_[2] = {};
};

/// Every row of `string_patterns` that a printable string matches, the same
/// answer as `string_pattern_matches` row by row: two automaton passes find
/// the literal rows, and a position matcher runs only when the literals it
/// needs ("://", ".", ":" ...) occur.
PatternHits match_string_patterns(std::string_view text);

/// `match_string_patterns` of two strings, walked side by side (faster than
/// one after the other).
std::array<PatternHits, 2> match_string_patterns(std::string_view first, std::string_view second);

}  // namespace ember::internal
