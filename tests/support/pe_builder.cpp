/*
 * Turns the fields of a builder into the bytes of a PE file. The setters just store sections,
 * directories and patches; `build` first settles where each section goes, because the headers need
 * the resulting sizes, and then writes headers, section table, raw data, patches and overlay in
 * that order. Nearly all of it goes through `write_at`, which overwrites or grows the file, so
 * contradictory field values still yield a file. `build` leaves the builder unchanged and can be
 * called again after further edits.
 */
#include "support/pe_builder.hpp"

#include <algorithm>

#include "foundation/endian.hpp"

namespace av::test {
namespace {

// With alignment 0x200, 0x201 becomes 0x400 and 0x200 stays. An alignment of 0 returns the value
// as it is, so a test may set a zero alignment without a division by zero here.
uint64_t align_up(uint64_t value, uint64_t alignment) {
  if (alignment == 0) return value;
  return (value + alignment - 1) / alignment * alignment;
}

/// A section with every default resolved.
struct Placed {
  // Points into the builder's `sections`, so it holds just while that vector is unchanged.
  const PeSection* section;
  uint32_t virtual_size;
  uint32_t size_of_raw_data;
  uint32_t pointer_to_raw_data;
};

}  // namespace

std::vector<uint8_t> le16(uint16_t value) {
  std::vector<uint8_t> out;
  append_le(out, value);
  return out;
}
std::vector<uint8_t> le32(uint32_t value) {
  std::vector<uint8_t> out;
  append_le(out, value);
  return out;
}
std::vector<uint8_t> le64(uint64_t value) {
  std::vector<uint8_t> out;
  append_le(out, value);
  return out;
}
std::vector<uint8_t> cstr(const std::string& text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}
void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}
void write_at(std::vector<uint8_t>& out, uint64_t at, const std::vector<uint8_t>& bytes) {
  // Returns early so that an empty write far past the end does not grow the file.
  if (bytes.empty()) return;
  if (out.size() < at + bytes.size()) out.resize(at + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

PeBuilder& PeBuilder::directory(size_t index, uint32_t rva, uint32_t size) {
  // Growing the array also grows the default optional header: index 16 makes 17 entries, so a PE32
  // header takes 96 + 136 = 232 bytes.
  if (data_directories.size() <= index) data_directories.resize(index + 1, {0, 0});
  data_directories[index] = {rva, size};
  return *this;
}

PeSection& PeBuilder::add_section(std::string name, uint32_t virtual_address,
                                  std::vector<uint8_t> raw, uint32_t section_characteristics) {
  PeSection s;
  s.name = std::move(name);
  s.virtual_address = virtual_address;
  s.raw = std::move(raw);
  s.characteristics = section_characteristics;
  sections.push_back(std::move(s));
  // The reference is good until `sections` next grows, so finish changing one section before
  // adding another.
  return sections.back();
}

PeBuilder& PeBuilder::at_offset(uint64_t offset, std::vector<uint8_t> bytes) {
  file_patches.push_back({offset, std::move(bytes)});
  return *this;
}

PeBuilder& PeBuilder::at_rva(uint64_t rva, std::vector<uint8_t> bytes) {
  rva_patches.push_back({rva, std::move(bytes)});
  return *this;
}

// With the defaults, PE32 gives 0x80 + 24 + 96 + 8 * 16 = 0x178. Setting `size_of_optional_header`
// moves the table along with the field.
uint64_t PeBuilder::section_table_offset() const {
  const uint64_t fixed = pe32_plus ? 112 : 96;
  const uint64_t optional_size =
      size_of_optional_header.value_or(static_cast<uint16_t>(fixed + 8 * data_directories.size()));
  return optional_header_offset() + optional_size;
}

std::vector<uint8_t> PeBuilder::build() const {
  const uint64_t table_end = section_table_offset() + 40 * sections.size();
  const uint64_t headers_end = align_up(table_end, file_alignment);

  std::vector<Placed> placed;
  uint64_t next_raw = headers_end;
  // Starting from the headers gives an image without sections a size of one alignment unit, 0x1000
  // by default.
  uint64_t image_end = align_up(table_end, section_alignment);
  for (const PeSection& s : sections) {
    Placed p{&s, 0, 0, 0};
    p.virtual_size = s.virtual_size.value_or(static_cast<uint32_t>(s.raw.size()));
    p.size_of_raw_data =
        s.size_of_raw_data.value_or(static_cast<uint32_t>(align_up(s.raw.size(), file_alignment)));
    p.pointer_to_raw_data = s.pointer_to_raw_data.value_or(static_cast<uint32_t>(next_raw));
    // The maximum keeps a section placed at an earlier offset by hand from pulling later ones back
    // over used space. By default, 0x10 raw bytes at 0x200 take up 0x200, so the next section
    // starts at 0x400.
    next_raw = std::max<uint64_t>(
        next_raw, align_up(uint64_t{p.pointer_to_raw_data} + p.size_of_raw_data, file_alignment));
    image_end = std::max<uint64_t>(
        image_end,
        align_up(uint64_t{s.virtual_address} + std::max(p.virtual_size, p.size_of_raw_data),
                 section_alignment));
    placed.push_back(p);
  }

  std::vector<uint8_t> file(headers_end, 0);
  for (size_t i = 0; i < dos_words.size(); ++i) write_at(file, 2 * i, le16(dos_words[i]));
  write_at(file, 60, le32(e_lfanew));
  write_at(file, 64, dos_stub);

  std::vector<uint8_t> nt;
  append_le(nt, nt_signature);
  append_le<uint16_t>(nt, machine.value_or(pe32_plus ? 0x8664 : 0x14C));
  append_le<uint16_t>(nt, number_of_sections.value_or(static_cast<uint16_t>(sections.size())));
  append_le(nt, time_date_stamp);
  append_le(nt, pointer_to_symbol_table);
  append_le(nt, number_of_symbols);
  // Taken from the table's position, so this field and the place where the table is written agree.
  append_le<uint16_t>(nt, static_cast<uint16_t>(section_table_offset() - optional_header_offset()));
  append_le(nt, characteristics);

  append_le<uint16_t>(nt, magic.value_or(pe32_plus ? 0x20B : 0x10B));
  nt.push_back(major_linker_version);
  nt.push_back(minor_linker_version);
  append_le(nt, size_of_code);
  append_le(nt, size_of_initialized_data);
  append_le(nt, size_of_uninitialized_data);
  append_le(nt, address_of_entry_point);
  append_le(nt, base_of_code);
  // PE32+ has no base_of_data and uses those 4 bytes to widen image_base to 8, so the fields that
  // follow keep the same offsets in both formats.
  if (pe32_plus) {
    append_le(nt, image_base);
  } else {
    append_le(nt, base_of_data);
    append_le(nt, static_cast<uint32_t>(image_base));
  }
  append_le(nt, section_alignment);
  append_le(nt, file_alignment);
  for (uint16_t v : {major_os_version, minor_os_version, major_image_version, minor_image_version,
                     major_subsystem_version, minor_subsystem_version}) {
    append_le(nt, v);
  }
  append_le(nt, win32_version_value);
  append_le<uint32_t>(nt, size_of_image.value_or(static_cast<uint32_t>(image_end)));
  append_le<uint32_t>(nt, size_of_headers.value_or(static_cast<uint32_t>(headers_end)));
  append_le(nt, checksum);
  append_le(nt, subsystem);
  append_le(nt, dll_characteristics);
  // Four values of 8 instead of 4 bytes make up the 16 bytes between the fixed sizes 96 and 112.
  for (uint64_t v : {stack_reserve, stack_commit, heap_reserve, heap_commit}) {
    if (pe32_plus) {
      append_le(nt, v);
    } else {
      append_le(nt, static_cast<uint32_t>(v));
    }
  }
  append_le(nt, loader_flags);
  append_le<uint32_t>(
      nt, number_of_rva_and_sizes.value_or(static_cast<uint32_t>(data_directories.size())));
  for (const auto& [rva, size] : data_directories) {
    append_le(nt, rva);
    append_le(nt, size);
  }
  // Written before the section table, which wins where they overlap: an optional header size of 96
  // puts the table over the first directories.
  write_at(file, e_lfanew, nt);

  std::vector<uint8_t> table;
  for (const Placed& p : placed) {
    // A longer name is cut to 8 bytes, and one of exactly 8 has no terminating NUL.
    std::string name = p.section->name.substr(0, 8);
    name.resize(8, '\0');
    table.insert(table.end(), name.begin(), name.end());
    append_le(table, p.virtual_size);
    append_le(table, p.section->virtual_address);
    append_le(table, p.size_of_raw_data);
    append_le(table, p.pointer_to_raw_data);
    append_le(table, p.section->pointer_to_relocations);
    append_le(table, p.section->pointer_to_linenumbers);
    append_le(table, p.section->number_of_relocations);
    append_le(table, p.section->number_of_linenumbers);
    append_le(table, p.section->characteristics);
  }
  write_at(file, section_table_offset(), table);

  for (const Placed& p : placed) {
    write_at(file, p.pointer_to_raw_data, p.section->raw);
    // Keep the declared raw size inside the file unless a test cuts it.
    if (file.size() < uint64_t{p.pointer_to_raw_data} + p.size_of_raw_data &&
        p.section->raw.size() <= p.size_of_raw_data && !p.section->size_of_raw_data) {
      // A size set by hand gets no padding, so a test can declare more raw data than the file
      // holds.
      file.resize(uint64_t{p.pointer_to_raw_data} + p.size_of_raw_data, 0);
    }
  }
  for (const Patch& patch : file_patches) write_at(file, patch.at, patch.bytes);
  for (const Patch& patch : rva_patches) {
    uint64_t offset = patch.at;
    for (const Placed& p : placed) {
      const uint64_t start = p.section->virtual_address;
      const uint64_t span = std::max(p.virtual_size, p.size_of_raw_data);
      // The first matching section wins. RVA 0x1010 in a section at 0x1000 with raw data at 0x200
      // becomes offset 0x210; an RVA in no section is used as a file offset.
      if (patch.at >= start && patch.at < start + span) {
        offset = patch.at - start + p.pointer_to_raw_data;
        break;
      }
    }
    write_at(file, offset, patch.bytes);
  }
  // Starts wherever the file ends by now, including any growth from patches.
  file.insert(file.end(), overlay.begin(), overlay.end());
  if (truncate_to) file.resize(*truncate_to, 0);
  return file;
}

}  // namespace av::test
