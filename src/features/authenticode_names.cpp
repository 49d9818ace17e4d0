// X.509 Name decoding into (OID, text) pairs.

#include "features/internal/authenticode_structure.hpp"

namespace ember {
namespace {

// The converters below read whole units only and never assume the content was
// validated: a constructed string element reaches them unchecked.

std::string utf16_to_utf8(av::ByteView content) {
  std::string text;
  // The bound keeps both bytes of a unit in range, so the read can be dereferenced unchecked; an
  // odd last byte is dropped.
  for (size_t i = 0; i + 1 < content.size(); i += 2) {
    uint32_t unit = *content.read_be<uint16_t>(i);
    // Empty when this is the last unit, so it is tested before it is dereferenced below.
    const auto next = content.read_be<uint16_t>(i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF && next && *next >= 0xDC00 && *next <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step over the low half
      // keeps it from being read again as a unit of its own.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (*next - 0xDC00);
      i += 2;
    }
    append_utf8(text, unit);
  }
  return text;
}

std::string utf32_to_utf8(av::ByteView content) {
  std::string text;
  // Six bytes give one character; the two left over are dropped.
  for (size_t i = 0; i + 3 < content.size(); i += 4)
    append_utf8(text, *content.read_be<uint32_t>(i));
  return text;
}

std::string latin1_to_utf8(av::ByteView content) {
  std::string text;
  for (const uint8_t byte : content) append_utf8(text, byte);
  return text;
}

std::string value_text(const Tlv& value) {
  const av::ByteView content = content_of(value);
  // Tag numbers name string types only in the universal class, so other classes go to the
  // fallback.
  if (value.tag_class == kClassUniversal) {
    switch (value.tag) {
      case kTagBmpString:
        return utf16_to_utf8(content);
      case kTagUniversalString:
        return utf32_to_utf8(content);
      case kTagT61String:
        return latin1_to_utf8(content);
      case kTagUtf8String:
      case kTagNumericString:
      case kTagPrintableString:
      case kTagIa5String:
      case kTagVisibleString:
        return content.to_string();
      default:
        break;
    }
  }
  // Class and tag stay in front, so equal bytes under different tags do not compare as equal
  // names.
  return std::to_string(value.tag_class) + ":" + std::to_string(value.tag) + ":" +
         content.to_string();
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_name(const Tlv& name) {
  if (!is_universal(name, kTagSequence)) throw ParseFail("name not sequence");
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Tlv& rdn : der_children(name)) {
    const std::vector<Tlv> values = der_children(rdn);
    if (values.empty()) throw ParseFail("empty rdn");
    // Only the first value of a multi-valued RDN is used.
    const std::vector<Tlv> type_and_value = der_children(values[0]);
    if (type_and_value.size() < 2) throw ParseFail("bad atv");
    std::string type = der_oid(type_and_value[0]);
    const Tlv& value = type_and_value[1];
    // Nothing is taken from this call; it stands before value_text as a check, since the
    // converters do none.
    decode_der_string(value);
    pairs.emplace_back(std::move(type), value_text(value));
  }
  return pairs;
}

}  // namespace ember
