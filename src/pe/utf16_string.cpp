// Bounded reads of NUL-terminated UTF-16LE strings, in place.

#include <algorithm>
#include <limits>

#include "pe/internal/utf16_string.hpp"
#include "pe/limits.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace internal {
namespace {

struct TerminatorSearch {
  /// Even position of the terminating NUL pair.
  std::optional<size_t> at;
  /// The odd-pair steps ran out before a terminator was found.
  bool out_of_steps = false;
  /// Bytes looked at.
  size_t examined = 0;
};

/// The first NUL pair at an even position of `bytes`. A pair at an odd
/// position straddles two units and does not end the string, but costs a step.
TerminatorSearch find_terminator(av::ByteView bytes, int& steps_left) {
  const uint8_t* b = bytes.data();
  for (size_t k = 0; k + 1 < bytes.size(); ++k) {
    if (b[k] != 0 || b[k + 1] != 0) continue;
    if (k % 2 == 0) return {k, false, k + 2};
    if (--steps_left == 0) return {std::nullopt, true, k + 2};
  }
  return {std::nullopt, false, bytes.size()};
}

/// `bytes` without a last odd byte.
av::ByteView whole_units(av::ByteView bytes) { return bytes.sub(0, bytes.size() & ~size_t{1}); }

}  // namespace

uint16_t Utf16Span::unit(size_t i) const {
  const size_t in_head = head.size() / 2;
  if (i < in_head) return *head.read_le<uint16_t>(2 * i);
  return *tail.read_le<uint16_t>(2 * (i - in_head));
}

bool Utf16Span::starts_with(std::string_view prefix) const {
  if (prefix.size() > units()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (unit(i) != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

std::vector<uint16_t> Utf16Span::to_units() const {
  std::vector<uint16_t> out(units());
  for (size_t i = 0; i < out.size(); ++i) out[i] = unit(i);
  return out;
}

Utf16Span read_utf16(PE& pe, int64_t rva, int64_t max, Utf16Search search) {
  Utf16Span out;
  if (max <= 0) return out;  // nothing is read, wherever rva points
  // A bound beyond any file is as good as the largest one.
  const int64_t want = max > std::numeric_limits<int64_t>::max() / 2
                           ? std::numeric_limits<int64_t>::max() - 1
                           : 2 * max;
  const int64_t first = std::min(want, kUtf16FirstRead);
  const av::ByteView head = pe.get_data_view(rva, first);
  int steps_left = kUtf16SearchSteps;
  const TerminatorSearch found = find_terminator(head, steps_left);
  if (found.at) {
    out.head = head.sub(0, *found.at);
    return out;
  }
  const int64_t got = static_cast<int64_t>(head.size());
  if (found.out_of_steps || got < first || got == want) {
    out.head = whole_units(head);
    return out;
  }
  // The first fetch was full and the bound reaches further: fetch the rest.
  const av::ByteView tail = pe.get_data_view(rva + got, want - got);
  out.head = head;
  if (--steps_left == 0 || search == Utf16Search::kFirstFetch) {
    out.tail = whole_units(tail);
    return out;
  }
  const TerminatorSearch rest = find_terminator(tail, steps_left);
  out.tail_searched = rest.examined;
  out.tail = rest.at ? tail.sub(0, *rest.at) : whole_units(tail);
  return out;
}

}  // namespace internal

std::vector<uint16_t> PE::get_string_u_at_rva(int64_t rva, int64_t max) {
  return internal::read_utf16(*this, rva, max, internal::Utf16Search::kWhole).to_units();
}

}  // namespace ember
