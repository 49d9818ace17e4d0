#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ember {

/// How a row of `string_patterns` tests a printable string.
enum StringMatcher : int32_t {
  kMatchBase64Run = 0,       // the pattern, one or more "9", then "/"
  kMatchSubstring = 1,       // the pattern, case-sensitive
  kMatchLowerSubstring = 2,  // the pattern in the lower-case text
  kMatchClickNotFirst = 3,   // "click" in the lower-case text, not at position 0
  kMatchWebAddress = 4,
  kMatchIpv4 = 5,
  kMatchIpv6 = 6,
  kMatchMac = 7,
  kMatchBase58 = 8,
  kMatchDrivePath = 9,
  kMatchRegistryRoot = 10,
};

/// One counter of the strings group. `name` only documents the counter.
struct StringPattern {
  const char* name;
  const char* pattern;
  int32_t kind;
};

inline constexpr size_t kStringPatternCount = 77;

/// The counters of the strings group, in vector order.
extern const std::array<StringPattern, kStringPatternCount> string_patterns;

/// Whether a printable string matches `row`; `text` is the run as found and
/// `lower` its `to_lower_ascii`. Linear in the length of the string.
bool string_pattern_matches(const StringPattern& row, std::string_view text,
                            std::string_view lower);

}  // namespace ember
