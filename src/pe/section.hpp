#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ember {

/// One section header as read from the section table, plus lazily filled
/// lookup caches (they never change once the table has been read).
struct Section {
  /// Bytes of one section header in the file.
  static constexpr int64_t kHeaderSize = 40;

  std::array<uint8_t, 8> Name{};
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t PointerToRelocations = 0;
  uint32_t PointerToLinenumbers = 0;
  uint32_t Characteristics = 0;
  uint16_t NumberOfRelocations = 0;
  uint16_t NumberOfLinenumbers = 0;

  /// File offset of this header.
  int64_t file_offset = 0;
  /// Whether a section follows in VirtualAddress order, and its VirtualAddress.
  bool has_next_section = false;
  int64_t next_section_virtual_address = 0;

  /// Caches written by lookups that are otherwise read-only.
  mutable bool range_known = false;
  mutable int64_t range_start = 0;
  mutable int64_t range_end = 0;
  mutable bool prd_known = false;
  mutable bool va_known = false;
  mutable int64_t prd_value = 0;
  mutable int64_t va_value = 0;

  /// The name for display and features: NUL bytes stripped at both ends,
  /// ill-formed UTF-8 dropped byte by byte, ASCII capitals lowered.
  std::string name_str() const;
};

}  // namespace ember
