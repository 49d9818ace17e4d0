#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace av::test {

/// One section of a `PeBuilder` image. Unset sizes and file position are
/// derived from `raw` when the image is built.
struct PeSection {
  /// Up to 8 bytes; shorter names are padded with NUL bytes.
  std::string name;
  uint32_t virtual_address = 0;
  /// Defaults to the size of `raw`.
  std::optional<uint32_t> virtual_size;
  /// Defaults to the size of `raw` rounded up to the file alignment.
  std::optional<uint32_t> size_of_raw_data;
  /// Defaults to the next free file position, aligned to the file alignment.
  std::optional<uint32_t> pointer_to_raw_data;
  uint32_t pointer_to_relocations = 0;
  uint32_t pointer_to_linenumbers = 0;
  uint16_t number_of_relocations = 0;
  uint16_t number_of_linenumbers = 0;
  uint32_t characteristics = 0x60000020;  // code, execute, read
  /// Bytes written at the section's file position.
  std::vector<uint8_t> raw;
};

/// Assembles PE32 and PE32+ images field by field, so that tests can set any
/// header value, break any rule and place bytes anywhere. Defaults make a small
/// valid image: DOS header at 0, NT headers at 0x80, 16 empty data directories,
/// no sections. Derived values (section count, optional header size, directory
/// count, SizeOfHeaders, SizeOfImage) follow the content unless set.
///
/// Layout: headers, then each section's raw bytes at its PointerToRawData,
/// then `file_patches`, then `rva_patches` (written through the sections'
/// mapping), then `overlay` appended at the end; finally `truncate_to` cuts the
/// file. Later writes win where they overlap.
struct PeBuilder {
  bool pe32_plus = false;

  // DOS header: the 30 words at offsets 0 to 59 (e_magic first) and e_lfanew.
  std::array<uint16_t, 30> dos_words = {0x5A4D};
  uint32_t e_lfanew = 0x80;
  /// Bytes written at offset 64 (between the DOS header and the NT headers).
  std::vector<uint8_t> dos_stub;

  uint32_t nt_signature = 0x4550;

  // File header. Machine defaults to i386 or AMD64 by `pe32_plus`.
  std::optional<uint16_t> machine;
  std::optional<uint16_t> number_of_sections;
  uint32_t time_date_stamp = 0;
  uint32_t pointer_to_symbol_table = 0;
  uint32_t number_of_symbols = 0;
  /// Defaults to the fixed part (96 or 112) plus 8 bytes per directory entry written.
  std::optional<uint16_t> size_of_optional_header;
  uint16_t characteristics = 0x0102;  // executable, 32-bit machine

  // Optional header. Magic defaults to 0x10B or 0x20B by `pe32_plus`.
  std::optional<uint16_t> magic;
  uint8_t major_linker_version = 14;
  uint8_t minor_linker_version = 0;
  uint32_t size_of_code = 0;
  uint32_t size_of_initialized_data = 0;
  uint32_t size_of_uninitialized_data = 0;
  uint32_t address_of_entry_point = 0x1000;
  uint32_t base_of_code = 0x1000;
  uint32_t base_of_data = 0;  // PE32 only
  uint64_t image_base = 0x400000;
  uint32_t section_alignment = 0x1000;
  uint32_t file_alignment = 0x200;
  uint16_t major_os_version = 6, minor_os_version = 0;
  uint16_t major_image_version = 0, minor_image_version = 0;
  uint16_t major_subsystem_version = 6, minor_subsystem_version = 0;
  uint32_t win32_version_value = 0;
  /// Defaults to the end of the last section rounded up to the section alignment.
  std::optional<uint32_t> size_of_image;
  /// Defaults to the end of the section table rounded up to the file alignment.
  std::optional<uint32_t> size_of_headers;
  uint32_t checksum = 0;
  uint16_t subsystem = 3;  // console
  uint16_t dll_characteristics = 0;
  uint64_t stack_reserve = 0x100000, stack_commit = 0x1000;
  uint64_t heap_reserve = 0x100000, heap_commit = 0x1000;
  uint32_t loader_flags = 0;
  /// Defaults to the number of entries in `data_directories`.
  std::optional<uint32_t> number_of_rva_and_sizes;
  /// (VirtualAddress, Size) pairs written after the fixed part, all of them
  /// (even beyond 16), whatever NumberOfRvaAndSizes says.
  std::vector<std::pair<uint32_t, uint32_t>> data_directories =
      std::vector<std::pair<uint32_t, uint32_t>>(16, {0, 0});

  std::vector<PeSection> sections;

  struct Patch {
    uint64_t at;
    std::vector<uint8_t> bytes;
  };
  /// Bytes written at file offsets (the file grows to hold them).
  std::vector<Patch> file_patches;
  /// Bytes written at RVAs, mapped through the section holding each RVA (the
  /// headers below the first section map one to one).
  std::vector<Patch> rva_patches;
  /// Appended after everything else.
  std::vector<uint8_t> overlay;
  /// When set, the file is cut (or padded with NUL bytes) to exactly this size.
  std::optional<size_t> truncate_to;

  /// Sets data directory `index` (growing the array when needed).
  PeBuilder& directory(size_t index, uint32_t rva, uint32_t size);
  /// Appends a section with its raw bytes; returns it for further changes.
  PeSection& add_section(std::string name, uint32_t virtual_address, std::vector<uint8_t> raw,
                         uint32_t characteristics = 0x60000020);
  PeBuilder& at_offset(uint64_t offset, std::vector<uint8_t> bytes);
  PeBuilder& at_rva(uint64_t rva, std::vector<uint8_t> bytes);

  /// File offset of the optional header (e_lfanew + 24).
  uint64_t optional_header_offset() const { return uint64_t{e_lfanew} + 24; }
  /// File offset of the section table.
  uint64_t section_table_offset() const;

  std::vector<uint8_t> build() const;
};

/// Little-endian bytes of `value`, for composing raw section content.
std::vector<uint8_t> le16(uint16_t value);
std::vector<uint8_t> le32(uint32_t value);
std::vector<uint8_t> le64(uint64_t value);
/// `text` followed by one NUL byte.
std::vector<uint8_t> cstr(const std::string& text);
/// Concatenation helper: appends `more` to `out`.
void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more);
/// Writes `bytes` over `out` from offset `at`, growing `out` with NUL bytes
/// where they run past its end.
void write_at(std::vector<uint8_t>& out, uint64_t at, const std::vector<uint8_t>& bytes);

}  // namespace av::test
