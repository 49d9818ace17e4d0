/*
 * Builds encoded elements as plain byte vectors, from the inside out: a caller makes the leaves,
 * joins them and wraps the result. The typed builders choose an identifier and pass their content
 * to tlv, which measures it and puts the length in front, so a parent's length can be computed
 * only after its children are complete. tlv_long_length, tlv_indefinite and hex give control over
 * encodings that tlv does not produce. No state is kept between calls.
 */
#include "support/der_builder.hpp"

#include <stdexcept>
#include <string>

namespace av::test::der {
namespace {

constexpr uint8_t kTagInteger = 2, kTagBitString = 3, kTagOctetString = 4, kTagNull = 5,
                  kTagOid = 6, kTagUtf8 = 12, kTagSequence = 16, kTagSet = 17, kTagPrintable = 19,
                  kTagIa5 = 22, kTagUtcTime = 23, kTagGeneralizedTime = 24, kTagBmp = 30;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument("bad hex digit");
}

// Writes seven bits a byte, the highest group first, with the top bit set on all but the last
// byte. 840 splits into 6 and 72 and becomes 86 48; zero still gives one byte, because the loop
// body runs before the test.
void append_base128(Bytes& out, uint64_t value) {
  Bytes groups;
  do {
    groups.insert(groups.begin(), static_cast<uint8_t>(value & 0x7F));
    value >>= 7;
  } while (value != 0);
  for (size_t i = 0; i + 1 < groups.size(); ++i) groups[i] |= 0x80;
  out.insert(out.end(), groups.begin(), groups.end());
}

}  // namespace

Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (const char c : text) {
    if (c == ' ') continue;
    const int digit = hex_digit(c);
    // A negative high means that no digit is pending. Spaces are skipped before this test, so they
    // may even split a pair.
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd hex length");
  return out;
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<Bytes> parts) { return cat(std::vector<Bytes>(parts)); }

Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Below 128 the length is its own single octet. From there on, the first octet holds 0x80 plus the
// number of length bytes that follow: 128 becomes 81 80, and 300 becomes 82 01 2C.
Bytes length_octets(uint64_t length) {
  if (length < 0x80) return {static_cast<uint8_t>(length)};
  Bytes digits;
  for (; length != 0; length >>= 8) digits.insert(digits.begin(), static_cast<uint8_t>(length));
  digits.insert(digits.begin(), static_cast<uint8_t>(0x80 | digits.size()));
  return digits;
}

Bytes tlv(uint8_t identifier, const Bytes& content) {
  return cat({{identifier}, length_octets(content.size()), content});
}

Bytes tlv_long_length(uint8_t identifier, const Bytes& content, size_t count) {
  Bytes out{identifier, static_cast<uint8_t>(0x80 | count)};
  for (size_t i = count; i-- > 0;) {
    // Shifting a 64-bit value by 64 or more is undefined, so positions past the eighth byte are
    // written as zero directly. Five content bytes with a count of 3 give 83 00 00 05.
    out.push_back(i < sizeof(uint64_t) ? static_cast<uint8_t>(uint64_t{content.size()} >> (8 * i))
                                       : 0);
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes tlv_indefinite(uint8_t identifier, const Bytes& content) {
  return cat({{identifier, 0x80}, content, {0x00, 0x00}});
}

Bytes seq(std::initializer_list<Bytes> children) { return seq(std::vector<Bytes>(children)); }
Bytes seq(const std::vector<Bytes>& children) {
  return tlv(kConstructed | kTagSequence, cat(children));
}
Bytes set(std::initializer_list<Bytes> children) { return set(std::vector<Bytes>(children)); }
// The children keep the order given; nothing is sorted here.
Bytes set(const std::vector<Bytes>& children) { return tlv(kConstructed | kTagSet, cat(children)); }

Bytes ctx(uint8_t number, const Bytes& content, bool constructed) {
  // The number shares the octet with the class and constructed bits, so it must stay below 31.
  // Number 0 gives A0 when constructed and 80 when primitive.
  return tlv(static_cast<uint8_t>(kContext | (constructed ? kConstructed : 0) | number), content);
}

Bytes oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t arc = 0;
  for (const char c : dotted) {
    if (c == '.') {
      arcs.push_back(arc);
      arc = 0;
    } else {
      arc = arc * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  // The last arc has no dot after it, so the loop leaves it to be added here.
  arcs.push_back(arc);
  if (arcs.size() < 2) throw std::invalid_argument("an OID has at least two arcs");
  Bytes content;
  // The first two arcs share one value: 1.2.840 starts with 1 * 40 + 2 = 42, so its content is 2A
  // 86 48.
  append_base128(content, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) append_base128(content, arcs[i]);
  return tlv(kTagOid, content);
}

Bytes integer(uint64_t value) {
  Bytes content;
  do {
    content.insert(content.begin(), static_cast<uint8_t>(value));
    value >>= 8;
  } while (value != 0);
  // 127 stays 7F, but 128 becomes 00 80, since 80 alone would read as -128.
  if (content[0] & 0x80) content.insert(content.begin(), 0);  // keep it non-negative
  return tlv(kTagInteger, content);
}

Bytes null() { return {kTagNull, 0x00}; }
Bytes octet_string(const Bytes& content) { return tlv(kTagOctetString, content); }
// The leading zero octet is the count of unused bits in the last byte.
Bytes bit_string(const Bytes& content) { return tlv(kTagBitString, cat({{0x00}, content})); }
Bytes string(uint8_t tag, std::string_view text) { return tlv(tag, text_bytes(text)); }
Bytes utf8_string(std::string_view text) { return string(kTagUtf8, text); }
Bytes printable_string(std::string_view text) { return string(kTagPrintable, text); }
Bytes ia5_string(std::string_view text) { return string(kTagIa5, text); }
Bytes utc_time(std::string_view text) { return string(kTagUtcTime, text); }
Bytes generalized_time(std::string_view text) { return string(kTagGeneralizedTime, text); }

Bytes bmp_string(std::u16string_view units) {
  Bytes content;
  for (const char16_t unit : units) {
    // A surrogate pair is not combined; it goes out as two separate units of two bytes each.
    content.push_back(static_cast<uint8_t>(unit >> 8));
    content.push_back(static_cast<uint8_t>(unit));
  }
  return tlv(kTagBmp, content);
}

Bytes nested_sequences(const Bytes& inner, size_t depth) {
  Bytes out = inner;
  // Each pass wraps the whole result so far: 05 00 at depth 2 becomes 30 04 30 02 05 00, and depth
  // 0 returns the inner bytes unchanged.
  for (size_t i = 0; i < depth; ++i) out = seq({out});
  return out;
}

}  // namespace av::test::der
