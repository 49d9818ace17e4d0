#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/byte_view.hpp"

namespace ember {
class PE;
}

namespace ember::internal {

/// How far a UTF-16 read searches for its terminator.
enum class Utf16Search {
  /// The whole bound: the string is exact.
  kWhole,
  /// Only the first fetch. A string that runs past it keeps every byte
  /// fetched, so it is exact only up to its first 128 units and in being
  /// longer than that; the fetches, and so the failures, are the same.
  kFirstFetch,
};

/// A UTF-16LE string left in the file: the first fetch and, when one was
/// made, the second, each cut to whole units of the string.
struct Utf16Span {
  av::ByteView head;
  av::ByteView tail;
  /// Bytes of the second fetch examined for the terminator.
  size_t tail_searched = 0;

  size_t units() const { return (head.size() + tail.size()) / 2; }
  uint16_t unit(size_t i) const;
  /// Whether the string begins with the ASCII text `prefix`.
  bool starts_with(std::string_view prefix) const;
  /// Whether the string is exactly the ASCII text `text`.
  bool equals(std::string_view text) const { return units() == text.size() && starts_with(text); }
  std::vector<uint16_t> to_units() const;
};

/// Reads the NUL-terminated UTF-16LE string at `rva`, at most `max` units,
/// with at most two fetches (the first of up to 256 bytes). Throws
/// `PEFormatError` when a fetch fails.
Utf16Span read_utf16(PE& pe, int64_t rva, int64_t max, Utf16Search search);

}  // namespace ember::internal
