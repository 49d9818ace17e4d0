#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace av::test {

/// Compression methods as the ZIP format numbers them.
inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflated = 8;
inline constexpr uint16_t kBzip2 = 12;
/// General-purpose flag bit 0: the member is encrypted.
inline constexpr uint16_t kEncryptedFlag = 1;

/// One member as written; every field the tests may want to falsify is open.
struct ZipMember {
  std::string name;
  /// Uncompressed content; also the default source of CRC and sizes.
  std::string data;
  uint16_t method = kStored;
  uint16_t flags = 0;
  /// Bytes written after the local header; by default `data` stored as is,
  /// or raw-deflated for `kDeflated`.
  std::optional<std::string> payload;
  std::optional<uint32_t> crc;
  std::optional<uint32_t> compressed_size;
  std::optional<uint32_t> uncompressed_size;
};

/// A member named `name` holding `data`, written with `method`.
ZipMember zip_member(std::string name, std::string data, uint16_t method = kStored);

/// Writes a ZIP archive byte by byte: local headers with their data, the
/// central directory and the end record (optionally with ZIP64 end records).
struct ZipBuilder {
  /// Bytes before the first local header; offsets count them.
  std::string prefix;
  std::vector<ZipMember> members;
  std::string comment;
  /// Write ZIP64 end records (the classic record then defers to them).
  bool zip64 = false;
  /// Overrides of the end record's entry count and directory size.
  std::optional<uint64_t> entry_count;
  std::optional<uint64_t> directory_size;

  ZipBuilder& add(std::string name, std::string data, uint16_t method = kStored);
  std::string build() const;
};

/// Raw deflate (no zlib header) of `data` at the best compression.
std::string deflate_raw(std::string_view data);

/// An archive bomb: `members` members named "zeros-0", "zeros-1", ..., each
/// `member_bytes` zeros deflated (about a thousandth of that packed).
ZipBuilder zero_bomb(int members, uint32_t member_bytes);

/// An archive holding `members` (name, data) stored, in order.
std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& members);

/// The EICAR test file string (68 bytes).
std::string eicar();

}  // namespace av::test
