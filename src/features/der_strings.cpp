// Validation of the ASN.1 string types and the recursive string check.

#include "features/internal/der.hpp"
#include "foundation/byte_view.hpp"

namespace ember {
namespace {

/// Deepest element below the start of a string check; one more level throws.
constexpr int32_t kMaxStringCheckDepth = 65;

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Covers both halves of the surrogate range, values that stand for a character only as a UTF-16
// pair.
bool is_surrogate(uint32_t value) { return value >= 0xD800 && value <= 0xDFFF; }
bool is_high_surrogate(uint32_t value) { return value >= 0xD800 && value <= 0xDBFF; }
bool is_low_surrogate(uint32_t value) { return value >= 0xDC00 && value <= 0xDFFF; }

// Throws unless the whole text is well-formed UTF-8; empty text passes.
void check_utf8(av::ByteView text) {
  size_t i = 0;
  while (i < text.size()) {
    const uint8_t lead = text.data()[i];
    size_t count = 1;
    uint32_t value = lead;
    // The least value that needs this many bytes. C0 80 decodes to 0, below the 0x80 required of
    // two bytes, and is refused as overlong.
    uint32_t smallest = 0;
    if (lead >= 0x80) {
      if ((lead & 0xE0) == 0xC0) {
        count = 2;
        value = lead & 0x1F;
        smallest = 0x80;
      } else if ((lead & 0xF0) == 0xE0) {
        count = 3;
        value = lead & 0x0F;
        smallest = 0x800;
      } else if ((lead & 0xF8) == 0xF0) {
        count = 4;
        value = lead & 0x07;
        smallest = 0x10000;
      } else {
        throw ParseFail("utf8 decode");
      }
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end cannot read
    // past the text.
    if (count > text.size() - i) throw ParseFail("utf8 decode");
    // Each continuation byte adds six bits: E2 82 AC starts with 2, becomes 0x82 and ends as
    // 0x20AC.
    for (size_t k = 1; k < count; ++k) {
      const uint8_t next = text.data()[i + k];
      if ((next & 0xC0) != 0x80) throw ParseFail("utf8 decode");
      value = (value << 6) | (next & 0x3F);
    }
    // Overlong forms, values past Unicode and surrogates are not characters.
    if (value < smallest || value > kMaxCodePoint || is_surrogate(value)) {
      throw ParseFail("utf8 decode");
    }
    i += count;
  }
}

void check_ascii(av::ByteView text, const char* message) {
  for (const uint8_t byte : text) {
    if (byte >= 0x80) throw ParseFail(message);
  }
}

void check_utf32(av::ByteView text) {
  if (text.size() % 4 != 0) throw ParseFail("utf-32 decode");
  for (size_t i = 0; i < text.size(); i += 4) {
    // The size is a multiple of four, so this read has a value at each step and can be
    // dereferenced unchecked.
    const uint32_t value = *text.read_be<uint32_t>(i);
    if (is_surrogate(value) || value > kMaxCodePoint) throw ParseFail("utf-32 decode");
  }
}

void check_utf16(av::ByteView text) {
  if (text.size() % 2 != 0) throw ParseFail("utf-16 decode");
  for (size_t i = 0; i < text.size(); i += 2) {
    const uint16_t unit = *text.read_be<uint16_t>(i);
    // A low surrogate met here has no high one before it, because a valid pair is consumed as a
    // whole below.
    if (is_low_surrogate(unit)) throw ParseFail("utf-16 surrogate");
    if (!is_high_surrogate(unit)) continue;
    // Past the end this yields no value, which catches a high surrogate in the last unit.
    const auto next = text.read_be<uint16_t>(i + 2);
    if (!next || !is_low_surrogate(*next)) throw ParseFail("utf-16 surrogate");
    // Together with the loop's own step this moves past both units of the pair.
    i += 2;
  }
}

/// GeneralName forms holding IA5 text: rfc822Name [1], dNSName [2], URI [6].
bool is_text_general_name(const Tlv& t) {
  return t.tag_class == kClassContext && (t.tag == 1 || t.tag == 2 || t.tag == 6);
}

}  // namespace

// Produces no text; it validates by throwing. Constructed elements and tags outside the universal
// class return unchecked, and check_strings reaches the pieces of constructed ones itself.
void decode_der_string(const Tlv& t) {
  if (t.tag_class != kClassUniversal || t.constructed) return;
  const av::ByteView text = content_of(t);
  switch (t.tag) {
    case kTagUtf8String:
      check_utf8(text);
      break;
    case kTagNumericString:
    case kTagPrintableString:
    case kTagIa5String:
    case kTagVisibleString:
      check_ascii(text, "ascii decode");
      break;
    case kTagUtcTime:
    case kTagGeneralizedTime:
      // The time value is dropped; the call is made for the syntax and range errors it throws.
      der_time(t);
      break;
    case kTagUniversalString:
      check_utf32(text);
      break;
    case kTagBmpString:
      check_utf16(text);
      break;
    default:
      break;
  }
}

// Visits the tree depth first and checks its primitive elements. `depth` is the level of `t`
// itself: 64 is still accepted and 65 throws. `general_names` is handed down unchanged, so it
// applies to the whole subtree.
void check_strings(const Tlv& t, int32_t depth, bool general_names) {
  // The string check walks any tree it is given; a bound keeps it off the stack's end.
  if (depth >= kMaxStringCheckDepth) throw ParseFail("too deep");
  if (t.constructed) {
    for (const Tlv& child : der_children(t)) check_strings(child, depth + 1, general_names);
    return;
  }
  decode_der_string(t);
  if (general_names && is_text_general_name(t) && t.length != 0) {
    check_ascii(content_of(t), "ascii decode (GeneralName)");
  }
}

// Writes one to four bytes by size of the value: 0xE9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
// The value is not validated here, so a surrogate would be written in three-byte form.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace ember
