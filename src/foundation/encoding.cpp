/*
 * Turns raw bytes into hexadecimal or unpadded Base64url text, checksums them with CRC-32 and
 * checks text for well-formed UTF-8. Each function makes a single pass over its input and keeps
 * nothing between calls. A checksum over several pieces is carried by the caller, who passes each
 * result into the next call.
 */
#include "foundation/encoding.hpp"

#include <array>

namespace av {
namespace {

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    // The CRC takes the lowest bit first, hence right shifts and the bit-reversed polynomial.
    for (int step = 0; step < 8; ++step) value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    table[i] = value;
  }
  return table;
}

// Built at compile time, so concurrent first calls need no initialiser.
constexpr std::array<uint32_t, 256> kCrc32Table = make_crc32_table();

}  // namespace

std::string to_hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

std::string b64url_encode(const void* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::string text;
  text.reserve((size * 4 + 2) / 3);
  uint32_t bits = 0;
  int pending = 0;
  for (size_t i = 0; i < size; ++i) {
    // Old bits fall off the top harmlessly: at most 12 low bits, 4 left over plus 8 new, are still
    // unread.
    bits = (bits << 8) | bytes[i];
    pending += 8;
    text.push_back(kAlphabet[(bits >> (pending - 6)) & 0x3F]);
    pending -= 6;
    if (pending >= 6) {
      text.push_back(kAlphabet[(bits >> (pending - 6)) & 0x3F]);
      pending -= 6;
    }
  }
  // The last 2 or 4 bits are padded with zeros on the right: a lone 0xFF gives "_", then 0b11
  // becomes 0x30, so the text is "_w".
  if (pending > 0) text.push_back(kAlphabet[(bits << (6 - pending)) & 0x3F]);
  return text;
}

uint32_t crc32(const void* data, size_t size, uint32_t previous) {
  if (size == 0) return previous;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // Undoes the final inversion of the previous call, so that pieces checksummed in order give the
  // value of the whole.
  uint32_t value = ~previous;
  for (size_t i = 0; i < size; ++i) value = (value >> 8) ^ kCrc32Table[(value ^ bytes[i]) & 0xFF];
  return ~value;
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    const uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The sequence length and the range its second byte must fall in; the
    // narrowed ranges exclude overlong forms, surrogates and values past U+10FFFF.
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read; subtracting from size cannot wrap, since i
    // is below it.
    if (length > size - i) return false;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace av
