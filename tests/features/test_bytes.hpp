#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace ember::test {

/// The bytes of `text`, embedded NUL bytes included (pass a std::string_view literal).
inline std::vector<uint8_t> bytes_of(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

/// The bit pattern of a float, for exact comparisons that print readably.
inline uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace ember::test
