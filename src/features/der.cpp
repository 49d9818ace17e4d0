/*
 * Reads BER and DER elements in place: a Tlv points into the caller's bytes, so those bytes must
 * outlive it. der_read decodes one element, der_children splits a constructed one into its direct
 * children, and the octet string, OID and digest algorithm helpers build on these two. Two
 * thread-local counters limit the work on crafted input, one for nesting and one for the number of
 * elements read. Malformed input is reported by throwing ParseFail.
 */
#include <algorithm>
#include <utility>

#include "features/internal/der.hpp"
#include "foundation/byte_view.hpp"

namespace ember {
namespace {

/// Active reader frames on this thread; see kMaxNestingDepth.
thread_local int nesting_depth = 0;
/// Elements the active ElementBudget still allows; negative without one.
thread_local int64_t listed_elements_left = -1;

constexpr int kMaxTagOctets = 5;
constexpr uint8_t kIndefiniteLength = 0x80;
constexpr size_t kMaxLengthOctets = 8;
constexpr size_t kEndOfContentsSize = 2;

}  // namespace

// The check comes before the increment, so a throwing constructor, whose destructor does not run,
// leaves the count balanced.
NestingGuard::NestingGuard() {
  // Crafted input can nest without end; stop before the stack does.
  if (nesting_depth >= kMaxNestingDepth) throw ParseFail("nesting too deep");
  ++nesting_depth;
}

NestingGuard::~NestingGuard() { --nesting_depth; }

// Budgets nest: an inner one starts with the full allowance, and its destructor gives the outer
// one back the count it had before.
ElementBudget::ElementBudget() : saved_(listed_elements_left) {
  listed_elements_left = kMaxListedElements;
}

ElementBudget::~ElementBudget() { listed_elements_left = saved_; }

namespace {

/// Counts one element read against the active budget, if any.
void take_element() {
  // Zero means used up, while -1 means no budget is active and passes both tests without counting.
  if (listed_elements_left == 0) throw ParseFail("too many elements");
  if (listed_elements_left > 0) --listed_elements_left;
}

}  // namespace

// Decodes the element at `p` and leaves whatever follows it to the caller, who steps on by
// `total`. `length` covers the content alone, `total` also the header and any end marker.
Tlv& der_read(Tlv& t, const uint8_t* p, const uint8_t* end) {
  // The definite-length path does not set `indefinite`, so a reused Tlv has to be reset here.
  t = Tlv{};
  if (p >= end) throw ParseFail("eof");
  const av::ByteView in(p, static_cast<size_t>(end - p));
  size_t pos = 0;

  const uint8_t identifier = in.data()[pos++];
  const bool constructed = (identifier & 0x20) != 0;
  uint32_t tag = identifier & 0x1F;
  if (tag == 0x1F) {
    // High tag number form: 7 bits per octet, the last one has its top bit clear.
    tag = 0;
    // The sixth pass throws before reading, so a tag number may take at most five octets.
    for (int octets = 0;; ++octets) {
      if (octets == kMaxTagOctets || pos >= in.size()) throw ParseFail("bad tag");
      const uint8_t octet = in.data()[pos++];
      tag = (tag << 7) | (octet & 0x7F);
      if ((octet & 0x80) == 0) break;
    }
  }

  if (pos >= in.size()) throw ParseFail("eof len");
  const uint8_t first_length = in.data()[pos++];

  if (first_length == kIndefiniteLength) {
    if (!constructed) throw ParseFail("indefinite primitive");
    if (in.size() - pos < kEndOfContentsSize) throw ParseFail("unterminated indefinite");
    // Each nested indefinite element is followed by a recursive read.
    NestingGuard level;
    size_t q = pos;
    // Two bytes are known to remain at `q` whenever this condition runs, which makes reading q + 1
    // valid. For 30 80 05 00 00 00 the content starts at 2, the child 05 00 moves q to 4, and the
    // end marker there gives length 2 and total 6.
    while (in.data()[q] != 0 || in.data()[q + 1] != 0) {
      // Every level that reads a nested indefinite element walks its subtree
      // again, so these reads count too: deep nesting cannot multiply the time.
      take_element();
      Tlv child;
      der_read(child, in.data() + q, end);
      q += static_cast<size_t>(child.total);
      if (in.size() - q < kEndOfContentsSize) throw ParseFail("unterminated indefinite");
    }
    t.tag_class = identifier >> 6;
    t.constructed = true;
    t.tag = tag;
    t.indefinite = true;
    t.data = in.data() + pos;
    t.length = q - pos;
    t.total = q + kEndOfContentsSize;
    return t;
  }

  uint64_t length = first_length;
  // In the long form the low seven bits count the length octets that follow, high byte first: 82
  // 01 00 means 256.
  if (first_length & 0x80) {
    const size_t count = first_length & 0x7F;
    if (count > kMaxLengthOctets || count > in.size() - pos) throw ParseFail("bad len");
    length = 0;
    for (size_t i = 0; i < count; ++i) length = (length << 8) | in.data()[pos++];
  }
  // Compared by subtraction, because adding a hostile 64-bit length to `pos` could wrap.
  if (in.size() - pos < length) throw ParseFail("len beyond data");

  t.tag_class = identifier >> 6;
  t.constructed = constructed;
  t.tag = tag;
  t.data = in.data() + pos;
  t.length = length;
  t.total = pos + length;
  return t;
}

std::vector<Tlv> der_children(const Tlv& t) {
  if (!t.constructed) throw ParseFail("not constructed");
  const av::ByteView content = content_of(t);
  std::vector<Tlv> children;
  size_t pos = 0;
  while (pos < content.size()) {
    take_element();
    Tlv child;
    der_read(child, content.data() + pos, content.end());
    pos += static_cast<size_t>(child.total);
    children.push_back(child);
  }
  return children;
}

// Appends to `out` without clearing it, so pieces join in order; after a throw it may hold the
// pieces read so far.
void der_octets(const Tlv& t, std::vector<uint8_t>& out) {
  if (!t.constructed) {
    const av::ByteView content = content_of(t);
    out.insert(out.end(), content.begin(), content.end());
    return;
  }
  // Pieces may themselves be constructed, so joining recurses.
  NestingGuard level;
  for (const Tlv& piece : der_children(t)) {
    if (!is_universal(piece, kTagOctetString)) throw ParseFail("bad constructed octet string");
    der_octets(piece, out);
  }
}

std::string der_oid(const Tlv& t) {
  if (!is_universal(t, kTagOid) || t.length == 0) throw ParseFail("expected OID");
  std::string text;
  uint64_t value = 0;
  bool first = true;
  // Seven bits per octet, and a set top bit means more follow. 2A is 42, giving arc 1 and 42 - 40
  // = 2, so "1.2"; then 86 48 is 6 * 128 + 72 = 840, so "1.2.840".
  for (const uint8_t octet : content_of(t)) {
    value = (value << 7) | (octet & 0x7F);
    if (octet & 0x80) continue;
    if (first) {
      // The first subidentifier packs the first two arcs.
      const uint64_t arc = value < 40 ? 0 : value < 80 ? 1 : 2;
      text += std::to_string(arc);
      text += '.';
      text += std::to_string(value - 40 * arc);
      first = false;
    } else {
      text += '.';
      text += std::to_string(value);
    }
    value = 0;
  }
  return text;
}

bool is_oid(const Tlv& t, std::string_view oid) {
  // The tag and length tests come first so that a different or empty element yields false and not
  // the exception der_oid would throw.
  return is_universal(t, kTagOid) && t.length != 0 && der_oid(t) == oid;
}

void check_digest_algorithm(const Tlv& t) {
  if (!is_universal(t, kTagSequence)) throw ParseFail("alg not sequence");
  const std::vector<Tlv> parts = der_children(t);
  if (parts.empty()) throw ParseFail("alg empty");
  const std::string oid = der_oid(parts[0]);
  if (std::find(accepted_digest_oids.begin(), accepted_digest_oids.end(), oid) ==
      accepted_digest_oids.end()) {
    throw ParseFail("digest algorithm not accepted");
  }
  // Parameters may be left out. When present they must be NULL or an empty octet string, sequence
  // or set.
  if (parts.size() < 2) return;
  const Tlv& parameters = parts[1];
  const bool accepted =
      parameters.tag_class == kClassUniversal &&
      (parameters.tag == kTagNull ||
       (parameters.length == 0 && (parameters.tag == kTagOctetString ||
                                   parameters.tag == kTagSequence || parameters.tag == kTagSet)));
  if (!accepted) throw ParseFail("digest algorithm parameters set");
}

// Takes over the bytes before decoding, since tlv_ points into bytes_ and depends on that storage
// staying in place. Bytes after the first element are not rejected.
OwnedElement::OwnedElement(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {
  der_read(tlv_, bytes_.data(), bytes_.data() + bytes_.size());
}

}  // namespace ember
