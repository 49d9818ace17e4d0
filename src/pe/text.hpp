#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

/// "0x" and the lower-case hexadecimal digits of `value`, without leading zeros.
std::string hex_string(uint64_t value);

/// The bytes up to, not including, the first NUL byte; all of them without one.
std::string string_until_nul(const std::vector<uint8_t>& bytes);

/// Same as `string_until_nul`, over bytes that stay where they are.
std::string_view view_until_nul(std::string_view bytes);

/// The standard "Corrupt header" warning for a record that the file cuts short.
std::string corrupt_header_warning(std::string_view record, int64_t file_offset);

}  // namespace ember
