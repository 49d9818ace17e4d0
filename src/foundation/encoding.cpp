#include "foundation/encoding.hpp"

#include <array>

namespace av {
namespace {

constexpr std::array<uint32_t, 256> make_crc32_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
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
    bits = (bits << 8) | bytes[i];
    pending += 8;
    text.push_back(kAlphabet[(bits >> (pending - 6)) & 0x3F]);
    pending -= 6;
    if (pending >= 6) {
      text.push_back(kAlphabet[(bits >> (pending - 6)) & 0x3F]);
      pending -= 6;
    }
  }
  if (pending > 0) text.push_back(kAlphabet[(bits << (6 - pending)) & 0x3F]);
  return text;
}

uint32_t crc32(const void* data, size_t size, uint32_t previous) {
  if (size == 0) return previous;
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t value = ~previous;
  for (size_t i = 0; i < size; ++i) value = (value >> 8) ^ kCrc32Table[(value ^ bytes[i]) & 0xFF];
  return ~value;
}

}  // namespace av
