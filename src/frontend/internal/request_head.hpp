#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace av::internal {

/// The size of the request head at the start of `bytes`, through the empty
/// line that ends it; 0 while no such line is in `bytes`. The head is
/// delimited as the HTTP library reads it: lines end at "\n", and the first
/// line after the request line that is exactly "\r\n" ends the head (a line
/// that ends in a bare "\n" is skipped, even an empty one). `searched`: how
/// many bytes at the start an earlier call already found no end in.
size_t request_head_size(std::string_view bytes, size_t searched = 0);

/// What a request's head says of its body.
struct BodyFraming {
  /// Whether the head names its body's length beyond doubt: no "Content-Length"
  /// line, or exactly one whose value is one plain decimal number that fits
  /// 64 bits, and no header line that is folded or has white space before its
  /// colon. Otherwise the library would take some number out of it (or
  /// another of the values, or none) and read the rest of the bytes as
  /// further requests.
  bool valid = true;
  /// The length that "Content-Length" announces; 0 without one.
  uint64_t length = 0;
};

/// The body framing of `head` (as `request_head_size` delimits it). Every line
/// that the library could take for "Content-Length" counts (its name matched
/// without regard to case, whatever ends the line), read more strictly than
/// the library does: no sign, list, escape or second line. Without one the
/// body is empty, whatever the method.
BodyFraming body_framing(std::string_view head);

/// Renames every "Range" header line of `head` in place, so that the library
/// neither answers 416 to a range it cannot read nor builds a part for every
/// range named (thousands of copies of the page from one small header):
/// ranges are ignored.
void hide_ranges(std::span<char> head);

}  // namespace av::internal
