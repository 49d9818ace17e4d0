#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/pe_builder.hpp"

namespace av::test {

/// One entry of an import table: a function imported by name (a hint/name
/// entry is laid out for it), or a raw table value written as it is.
struct ImportEntry {
  std::string name;
  std::optional<uint64_t> raw;

  static ImportEntry by_name(std::string name) { return {std::move(name), std::nullopt}; }
  /// An import by ordinal, with the ordinal flag of the PE32 or PE32+ layout.
  static ImportEntry by_ordinal(uint16_t ordinal, bool pe32_plus) {
    return {"", (pe32_plus ? 0x8000000000000000ull : 0x80000000ull) | ordinal};
  }
  static ImportEntry raw_value(uint64_t value) { return {"", value}; }
};

/// One imported library.
struct ImportLibrary {
  std::string dll;
  std::vector<ImportEntry> entries;
  /// Write the lookup table (OriginalFirstThunk 0 otherwise).
  bool lookup_table = true;
  /// Write the address table (FirstThunk 0 otherwise).
  bool address_table = true;
};

/// Bytes of a complete import directory to be placed at `rva`: the descriptors
/// (ending with a NUL one), then per library its lookup table, its address
/// table, its hint/name entries and its name. Table entries are 4 bytes, or 8
/// with `pe32_plus`. The directory's size is 20 × (libraries + 1).
std::vector<uint8_t> import_directory(uint32_t rva, const std::vector<ImportLibrary>& libraries,
                                      bool pe32_plus);

/// An export directory's content.
struct ExportTable {
  std::string dll = "test.dll";
  uint32_t base = 1;
  /// The address table (RVAs; 0 for an unused slot).
  std::vector<uint32_t> functions;
  /// Names with the index into `functions` they export, in name-table order.
  std::vector<std::pair<std::string, uint16_t>> names;
  /// Counts written in the header; they default to the sizes of the tables.
  std::optional<uint32_t> number_of_functions;
  std::optional<uint32_t> number_of_names;
};

/// Bytes of an export directory to be placed at `rva`: the 40-byte header,
/// the address, name-pointer and name-ordinal tables, then the names.
std::vector<uint8_t> export_directory(uint32_t rva, const ExportTable& table);

inline constexpr uint32_t kAliasedBase = 0x1000;
inline constexpr uint32_t kAliasedSpan = 0x200;

/// An image of `count` sections of `span` bytes (a multiple of 0x200) at
/// consecutive RVAs from `kAliasedBase` that all map the same raw data `raw`
/// (`span` bytes at most), with SectionAlignment and FileAlignment 0x200: a
/// walk over those RVAs reads the same file bytes again and again.
PeBuilder aliased_sections_image(int count, const std::vector<uint8_t>& raw, bool pe32_plus,
                                 uint32_t span = kAliasedSpan);

}  // namespace av::test
