#include "pe/text.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace ember {

std::string hex_string(uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
  return buffer;
}

std::string string_until_nul(const std::vector<uint8_t>& bytes) {
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return std::string(view_until_nul(all));
}

std::string_view view_until_nul(std::string_view bytes) {
  const size_t nul = bytes.find('\0');
  return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

std::string corrupt_header_warning(std::string_view record, int64_t file_offset) {
  std::string text = "Corrupt header \"";
  text += record;
  text += "\" at file offset ";
  text += std::to_string(file_offset);
  text += ". Exception: Data length less than expected header length.";
  return text;
}

}  // namespace ember
