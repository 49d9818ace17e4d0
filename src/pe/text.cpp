/*
 * Builds strings for warnings and text handling: numbers in hexadecimal, bytes cut at their first
 * NUL, lowered ASCII and the corrupt-header message. The functions share no state, and the two
 * corrupt-header variants differ only in the exception text they pass on.
 */
#include "pe/text.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace ember {

// Tests the byte range directly, so the locale plays no part and UTF-8 bytes above 0x7F stay as
// they are.
std::string to_lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string hex_string(uint64_t value) {
  // Room for the longest result: 2 prefix characters, 16 digits and the NUL make 19.
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
  return buffer;
}

std::string signed_hex_string(int64_t value) {
  // The magnitude is taken in unsigned arithmetic, so the most negative value has one too.
  const uint64_t magnitude =
      value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, value < 0 ? "-0x%" PRIx64 : "0x%" PRIx64, magnitude);
  return buffer;
}

std::string string_until_nul(const std::vector<uint8_t>& bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::string(view_until_nul(all));
}

// The result points into the caller's memory and must not outlive it; string_until_nul returns a
// copy instead.
std::string_view view_until_nul(std::string_view bytes) {
  const size_t nul = bytes.find('\0');
  return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

namespace {

std::string corrupt_header_text(std::string_view record, int64_t file_offset,
                                std::string_view exception) {
  std::string text = "Corrupt header \"";
  text += record;
  text += "\" at file offset ";
  text += std::to_string(file_offset);
  text += ". Exception: ";
  text += exception;
  return text;
}

}  // namespace

std::string corrupt_header_warning(std::string_view record, int64_t file_offset) {
  return corrupt_header_text(record, file_offset, "Data length less than expected header length.");
}

std::string quoted_corrupt_header_warning(std::string_view record, int64_t file_offset) {
  return corrupt_header_text(record, file_offset,
                             "'Data length less than expected header length.'");
}

}  // namespace ember
