#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace av {

/// Two lowercase hexadecimal digits per byte.
std::string to_hex(const std::vector<uint8_t>& bytes);

/// Base64url (RFC 4648 section 5) without "=" padding.
std::string b64url_encode(const void* data, size_t size);

/// CRC-32/ISO-HDLC continuing from `previous` (0 starts a new checksum).
uint32_t crc32(const void* data, size_t size, uint32_t previous);

/// Whether `text` is well-formed UTF-8: no stray continuation byte, no
/// truncated sequence, no overlong form, no surrogate, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace av
