/*
 * Lays out import and export directories as flat byte vectors, and describes an image whose
 * sections share one stretch of file data. Both directory functions reserve zeroed headers, append
 * tables and strings, and patch the headers once the offsets are known. Each address they work out
 * is an offset in the vector plus `rva`, so the bytes fit only at that `rva`.
 */
#include "support/pe_tables.hpp"

#include "foundation/endian.hpp"

namespace av::test {
namespace {

void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) { write_at(out, at, le32(value)); }

/// A lookup or address table entry: 8 bytes with `wide`, else 4.
void put_entry(std::vector<uint8_t>& out, size_t at, uint64_t value, bool wide) {
  write_at(out, at, wide ? le64(value) : le32(static_cast<uint32_t>(value)));
}

}  // namespace

std::vector<uint8_t> import_directory(uint32_t rva, const std::vector<ImportLibrary>& libraries,
                                      bool pe32_plus) {
  const size_t entry = pe32_plus ? 8 : 4;
  // One descriptor more than there are libraries stays zero and ends the list: two libraries take
  // 60 bytes, so the first lookup table starts at offset 60.
  std::vector<uint8_t> out(20 * (libraries.size() + 1), 0);
  for (size_t l = 0; l < libraries.size(); ++l) {
    const ImportLibrary& lib = libraries[l];
    // The extra zero entry ends each table, also for a library without entries.
    const size_t table_bytes = entry * (lib.entries.size() + 1);
    const size_t lookup = out.size();
    const size_t address = lookup + table_bytes;
    out.resize(address + table_bytes, 0);
    for (size_t e = 0; e < lib.entries.size(); ++e) {
      uint64_t value;
      if (lib.entries[e].raw) {
        value = *lib.entries[e].raw;
      } else {
        // Hint/name entries start at even offsets. For a single PE32 library with one named entry
        // and `rva` 0x2000, the tables fill offsets 40 to 55, so the entry lies at 56 and both
        // tables get 0x2038.
        if (out.size() % 2) out.push_back(0);
        value = rva + out.size();
        out.push_back(0);  // hint
        out.push_back(0);
        append(out, cstr(lib.entries[e].name));
      }
      put_entry(out, lookup + entry * e, value, pe32_plus);
      put_entry(out, address + entry * e, value, pe32_plus);
    }
    const size_t name = out.size();
    append(out, cstr(lib.dll));
    // Leaving a table out only zeroes its field; its bytes stay, so no other offset moves.
    put32(out, 20 * l + 0, lib.lookup_table ? static_cast<uint32_t>(rva + lookup) : 0);
    put32(out, 20 * l + 12, static_cast<uint32_t>(rva + name));
    put32(out, 20 * l + 16, lib.address_table ? static_cast<uint32_t>(rva + address) : 0);
  }
  return out;
}

std::vector<uint8_t> export_directory(uint32_t rva, const ExportTable& table) {
  std::vector<uint8_t> out(40, 0);
  const size_t functions = out.size();
  for (uint32_t f : table.functions) append_le(out, f);
  const size_t name_pointers = out.size();
  out.resize(out.size() + 4 * table.names.size(), 0);
  const size_t ordinals = out.size();
  // These are plain indexes into the address table, without `base` added.
  for (const auto& [name, index] : table.names) append_le<uint16_t>(out, index);
  for (size_t i = 0; i < table.names.size(); ++i) {
    put32(out, name_pointers + 4 * i, static_cast<uint32_t>(rva + out.size()));
    append(out, cstr(table.names[i].first));
  }
  const size_t dll = out.size();
  append(out, cstr(table.dll));
  put32(out, 12, static_cast<uint32_t>(rva + dll));
  put32(out, 16, table.base);
  // A count given by the caller changes this field alone, not the tables laid out above.
  put32(out, 20, table.number_of_functions.value_or(static_cast<uint32_t>(table.functions.size())));
  put32(out, 24, table.number_of_names.value_or(static_cast<uint32_t>(table.names.size())));
  put32(out, 28, static_cast<uint32_t>(rva + functions));
  put32(out, 32, static_cast<uint32_t>(rva + name_pointers));
  put32(out, 36, static_cast<uint32_t>(rva + ordinals));
  return out;
}

PeBuilder aliased_sections_image(int count, const std::vector<uint8_t>& raw, bool pe32_plus,
                                 uint32_t span) {
  PeBuilder b;
  b.pe32_plus = pe32_plus;
  b.section_alignment = kAliasedSpan;
  b.file_alignment = kAliasedSpan;
  b.address_of_entry_point = kAliasedBase;
  for (int i = 0; i < count; ++i) {
    PeSection& s =
        b.add_section(".a", kAliasedBase + span * static_cast<uint32_t>(i), raw, 0x40000040);
    // Sections follow each other without a gap whatever the length of `raw`: with the default
    // span, the third starts at 0x1400.
    s.virtual_size = span;
    s.size_of_raw_data = span;
  }
  // Every section's raw data starts where the headers end.
  const uint64_t headers_end =
      (b.section_table_offset() + 40 * b.sections.size() + kAliasedSpan - 1) / kAliasedSpan *
      kAliasedSpan;
  // The offset depends on the number of sections, so it is set after the last one is added.
  // Rounding goes up to a multiple of 0x200: a section table ending at 0x210 gives 0x400.
  for (PeSection& s : b.sections) s.pointer_to_raw_data = static_cast<uint32_t>(headers_end);
  b.truncate_to = headers_end + span;
  return b;
}

}  // namespace av::test
