#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

/// "0x" and the lower-case hexadecimal digits of `value`, without leading zeros.
std::string hex_string(uint64_t value);

/// "0x" and the hexadecimal digits of a value of 0 or more; "-0x" and those of
/// its magnitude for a negative one (the resource and version warnings' form).
std::string signed_hex_string(int64_t value);

/// The bytes up to, not including, the first NUL byte; all of them without one.
std::string string_until_nul(const std::vector<uint8_t>& bytes);

/// Same as `string_until_nul`, over bytes that stay where they are.
std::string_view view_until_nul(std::string_view bytes);

/// `text` with "A" to "Z" turned into "a" to "z"; every other byte unchanged.
std::string to_lower_ascii(std::string text);

/// The standard "Corrupt header" warning for a record that the file cuts short.
std::string corrupt_header_warning(std::string_view record, int64_t file_offset);

/// The same warning as the resource and version walks give it, with the
/// exception text between single quotes.
std::string quoted_corrupt_header_warning(std::string_view record, int64_t file_offset);

}  // namespace ember
