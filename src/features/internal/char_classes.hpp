#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ember::internal {

/// Character classes of the string matchers, one table lookup each.
enum CharClass : uint8_t {
  kWordChar = 1,  // "A" to "Z", "a" to "z", "0" to "9", "_"
  kDigit = 2,
  kHexDigit = 4,
  kBase58 = 8,  // "1" to "9", letters without "I", "O" and "l"
};

inline constexpr std::array<uint8_t, 256> kCharClasses = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    const bool digit = c >= '0' && c <= '9';
    uint8_t bits = 0;
    if (upper || lower || digit || c == '_') bits |= kWordChar;
    if (digit) bits |= kDigit;
    if (digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) bits |= kHexDigit;
    if ((digit && c != '0') || (upper && c != 'I' && c != 'O') || (lower && c != 'l'))
      bits |= kBase58;
    table[static_cast<size_t>(c)] = bits;
  }
  return table;
}();

inline bool has_class(char c, CharClass cls) { return kCharClasses[static_cast<uint8_t>(c)] & cls; }

/// Exactly one of the characters before and at `pos` is a word character; a
/// character outside [0, length) counts as none.
inline bool word_boundary_at(const char* text, size_t length, size_t pos) {
  const bool before = pos > 0 && pos <= length && has_class(text[pos - 1], kWordChar);
  const bool at = pos < length && has_class(text[pos], kWordChar);
  return before != at;
}

}  // namespace ember::internal
