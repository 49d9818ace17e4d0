#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace av::test {

struct ResourceTable;

/// One entry of a `ResourceTable`: numbered or named, leading to a table or
/// to a data entry. The raw fields override what the others would write, so
/// that tests can point entries anywhere.
struct ResourceEntry {
  /// The Name field of a numbered entry.
  uint32_t id = 0;
  /// Makes the entry a named one; the name is laid out after the tables.
  std::optional<std::u16string> name;
  /// The table the entry leads to; without one it leads to a data entry for `data`.
  std::shared_ptr<ResourceTable> table;
  std::vector<uint8_t> data;
  /// Written in the data entry instead of the RVA and size of `data`.
  std::optional<uint32_t> data_rva;
  std::optional<uint32_t> data_size;
  /// Written as they are instead of the Name and OffsetToData fields.
  std::optional<uint32_t> raw_name;
  std::optional<uint32_t> raw_offset_to_data;
};

/// One resource directory table.
struct ResourceTable {
  std::vector<ResourceEntry> entries;
  /// Counts written in the header; they default to the named and the
  /// numbered entries of `entries`.
  std::optional<uint16_t> named_count;
  std::optional<uint16_t> id_count;
};

/// Bytes of a resource directory whose root table lies at `base_rva`: every
/// table reachable through `table` (a table shared by several entries is laid
/// out once), then the names, then the data entries, then the data (each
/// 4-aligned).
std::vector<uint8_t> resource_directory(uint32_t base_rva, const ResourceTable& root);

std::shared_ptr<ResourceTable> resource_table(std::vector<ResourceEntry> entries);
/// A numbered entry leading to `table`.
ResourceEntry resource_dir(uint32_t id, std::shared_ptr<ResourceTable> table);
/// A numbered entry leading to a data entry for `data`.
ResourceEntry resource_data(uint32_t id, std::vector<uint8_t> data);
/// A root entry of `type` holding one resource the usual way: type, then
/// name 1, then language 0x409 with `data`.
ResourceEntry resource_of_type(uint32_t type, std::vector<uint8_t> data);

/// One block of a version resource (VS_VERSIONINFO and its children):
/// header, key, padding, value, padding, children, each start 4-aligned
/// counting from the block's start.
struct VersionBlock {
  std::u16string key;
  /// 1 for text, 0 for binary.
  uint16_t type = 1;
  std::vector<uint8_t> value;
  /// Defaults to the value's size in units for text, in bytes for binary.
  std::optional<uint16_t> value_length;
  std::vector<VersionBlock> children;
  /// Defaults to the end of the last child (or of the value).
  std::optional<uint16_t> length;
};

std::vector<uint8_t> version_bytes(const VersionBlock& block);
/// The root: key "VS_VERSION_INFO", a 52-byte fixed part, `children`.
VersionBlock version_root(std::vector<VersionBlock> children);
/// A "StringFileInfo" child holding `tables`.
VersionBlock string_file_info(std::vector<VersionBlock> tables);
/// A text block keyed `key` (a string table such as u"040904B0") holding
/// `strings`.
VersionBlock string_table(std::u16string key, std::vector<VersionBlock> strings);
/// A String: `key` with the text `value` and its terminator.
VersionBlock version_string(std::u16string key, std::u16string value);
/// A "VarFileInfo" child holding `vars`.
VersionBlock var_file_info(std::vector<VersionBlock> vars);
/// A Var: `key` with a binary value of language/code-page words.
VersionBlock version_var(std::u16string key, std::vector<uint16_t> words);

/// A version block (at a 4-aligned RVA) that walks as long as the format
/// allows: `children` StringFileInfo children 64 bytes apart, each holding a
/// string table that claims 0xFFF0 bytes over a run of 4-byte Strings, so
/// that every child visits thousands of blocks (some 9 million for 1000
/// children). Every read it makes succeeds, and it draws no warning.
std::vector<uint8_t> costly_version_block(size_t children);

/// `text` as UTF-16LE bytes, without a terminator.
std::vector<uint8_t> utf16_bytes(const std::u16string& text);

}  // namespace av::test
