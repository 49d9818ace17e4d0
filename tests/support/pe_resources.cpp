/*
 * Serializes two kinds of in-memory trees: resource directories and version blocks.
 * `resource_directory` reserves room for the tables, appends names, data entries and data while
 * noting their offsets, and fills in the tables last, when every target is known. `version_bytes`
 * works recursively and writes each header after its content, since the length depends on the
 * children. The small functions build the trees, and a version tree's bytes can serve as the data
 * of a resource entry.
 */
#include "support/pe_resources.hpp"

#include <map>
#include <set>

#include "foundation/endian.hpp"
#include "support/pe_builder.hpp"

namespace av::test {
namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint16_t value) { write_at(out, at, le16(value)); }
void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) { write_at(out, at, le32(value)); }

// Alignment counts from the start of `out`, not from an RVA.
void pad_to(std::vector<uint8_t>& out, size_t alignment) {
  while (out.size() % alignment) out.push_back(0);
}

bool is_named(const ResourceEntry& e) { return e.name.has_value(); }
// An entry with a raw target leads nowhere here: its table or data is not laid out on its account.
bool leads_to_table(const ResourceEntry& e) { return e.table && !e.raw_offset_to_data; }
bool leads_to_data(const ResourceEntry& e) { return !e.table && !e.raw_offset_to_data; }

}  // namespace

std::vector<uint8_t> resource_directory(uint32_t base_rva, const ResourceTable& root) {
  // Tables in breadth-first order, each laid out once.
  std::vector<const ResourceTable*> tables = {&root};
  // Tables are told apart by address, so a shared table is queued once and a cycle of tables still
  // ends.
  std::set<const ResourceTable*> queued = {&root};
  std::map<const ResourceTable*, size_t> table_offset;
  size_t size = 0;
  // Goes by index because the loop body appends to `tables`, which would invalidate iterators.
  for (size_t i = 0; i < tables.size(); ++i) {
    table_offset[tables[i]] = size;
    // A 16-byte header plus 8 bytes per entry: a table with two entries takes 32 bytes.
    size += 16 + 8 * tables[i]->entries.size();
    for (const ResourceEntry& e : tables[i]->entries) {
      if (leads_to_table(e) && queued.insert(e.table.get()).second) tables.push_back(e.table.get());
    }
  }
  std::vector<uint8_t> out(size, 0);

  std::map<const ResourceEntry*, size_t> name_offset, data_entry_offset;
  for (const ResourceTable* t : tables) {
    for (const ResourceEntry& e : t->entries) {
      if (!is_named(e) || e.raw_name) continue;
      pad_to(out, 2);
      name_offset[&e] = out.size();
      // The length counts UTF-16 units and no terminator follows the name.
      append_le(out, static_cast<uint16_t>(e.name->size()));
      for (char16_t u : *e.name) append_le(out, static_cast<uint16_t>(u));
    }
  }
  pad_to(out, 4);
  for (const ResourceTable* t : tables) {
    for (const ResourceEntry& e : t->entries) {
      if (!leads_to_data(e)) continue;
      data_entry_offset[&e] = out.size();
      // The data entries form one run of 16 bytes each; the last 8 bytes of each stay zero.
      out.resize(out.size() + 16, 0);
    }
  }
  for (const ResourceTable* t : tables) {
    for (const ResourceEntry& e : t->entries) {
      if (!leads_to_data(e)) continue;
      pad_to(out, 4);
      const size_t at = data_entry_offset[&e];
      // The current end of `out` is where the data will land, so this must come before the insert.
      // With base 0x3000 and 0x60 bytes so far, the RVA is 0x3060.
      put32(out, at, e.data_rva.value_or(base_rva + static_cast<uint32_t>(out.size())));
      put32(out, at + 4, e.data_size.value_or(static_cast<uint32_t>(e.data.size())));
      out.insert(out.end(), e.data.begin(), e.data.end());
    }
  }

  for (const ResourceTable* t : tables) {
    const size_t at = table_offset[t];
    uint16_t named = 0, numbered = 0;
    for (const ResourceEntry& e : t->entries) ++(is_named(e) ? named : numbered);
    put16(out, at + 12, t->named_count.value_or(named));
    put16(out, at + 14, t->id_count.value_or(numbered));
    // Entries keep the order given; nothing sorts them or moves named ones to the front.
    for (size_t i = 0; i < t->entries.size(); ++i) {
      const ResourceEntry& e = t->entries[i];
      uint32_t name = e.id;
      // The high bit marks an offset to a name rather than a number; in the target field below it
      // marks a table rather than a data entry. Both offsets count from the root table.
      if (is_named(e)) name = 0x80000000u | static_cast<uint32_t>(name_offset[&e]);
      uint32_t target;
      if (leads_to_table(e)) {
        target = 0x80000000u | static_cast<uint32_t>(table_offset[e.table.get()]);
      } else {
        // For an entry with a raw target the lookup yields 0, which `raw_offset_to_data` then
        // replaces.
        target = static_cast<uint32_t>(data_entry_offset[&e]);
      }
      put32(out, at + 16 + 8 * i, e.raw_name.value_or(name));
      put32(out, at + 20 + 8 * i, e.raw_offset_to_data.value_or(target));
    }
  }
  return out;
}

std::shared_ptr<ResourceTable> resource_table(std::vector<ResourceEntry> entries) {
  auto table = std::make_shared<ResourceTable>();
  table->entries = std::move(entries);
  return table;
}

ResourceEntry resource_dir(uint32_t id, std::shared_ptr<ResourceTable> table) {
  ResourceEntry e;
  e.id = id;
  e.table = std::move(table);
  return e;
}

ResourceEntry resource_data(uint32_t id, std::vector<uint8_t> data) {
  ResourceEntry e;
  e.id = id;
  e.data = std::move(data);
  return e;
}

ResourceEntry resource_of_type(uint32_t type, std::vector<uint8_t> data) {
  return resource_dir(
      type,
      resource_table({resource_dir(1, resource_table({resource_data(0x409, std::move(data))}))}));
}

std::vector<uint8_t> utf16_bytes(const std::u16string& text) {
  std::vector<uint8_t> out;
  for (char16_t u : text) append_le(out, static_cast<uint16_t>(u));
  return out;
}

std::vector<uint8_t> version_bytes(const VersionBlock& block) {
  // Reserves the length, value length and type fields, which are filled in at the end.
  std::vector<uint8_t> out(6, 0);
  const std::vector<uint8_t> key = utf16_bytes(block.key);
  out.insert(out.end(), key.begin(), key.end());
  out.push_back(0);
  out.push_back(0);
  pad_to(out, 4);
  out.insert(out.end(), block.value.begin(), block.value.end());
  for (const VersionBlock& child : block.children) {
    // Padding before a child counts in the parent's length, but none follows the last child. As
    // each child starts 4-aligned, its own inner padding stays right within the parent.
    pad_to(out, 4);
    const std::vector<uint8_t> bytes = version_bytes(child);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // The text "1.0" with its terminator takes 8 bytes and counts as 4; a binary value of 8 bytes
  // counts as 8.
  const size_t value_size = block.type == 1 ? block.value.size() / 2 : block.value.size();
  put16(out, 0, block.length.value_or(static_cast<uint16_t>(out.size())));
  put16(out, 2, block.value_length.value_or(static_cast<uint16_t>(value_size)));
  put16(out, 4, block.type);
  return out;
}

VersionBlock version_root(std::vector<VersionBlock> children) {
  VersionBlock root;
  root.key = u"VS_VERSION_INFO";
  root.type = 0;
  std::vector<uint8_t> fixed;
  append_le<uint32_t>(fixed, 0xFEEF04BD);  // signature
  append_le<uint32_t>(fixed, 0x00010000);  // structure version
  while (fixed.size() < 52) fixed.push_back(0);
  root.value = fixed;
  root.children = std::move(children);
  return root;
}

std::vector<uint8_t> costly_version_block(size_t children) {
  std::vector<uint8_t> out = version_bytes(version_root({}));
  // The header and key take 6 + 32 bytes, padded to 40, and the fixed value adds 52.
  const size_t first_child = out.size();  // 92
  // The 0x10000 bytes after the children leave room for the last table's claimed 0xFFF0 bytes
  // inside the buffer.
  out.resize(first_child + 64 * children + 0x10000);
  // Outside the children every 4-aligned position reads as a block of
  // Length 4 with an empty key.
  for (size_t at = first_child; at + 4 <= out.size(); at += 4) out[at] = 4;
  put16(out, 0, 0xFFFF);  // the root's Length
  for (size_t i = 0; i < children; ++i) {
    VersionBlock child = string_file_info({});
    child.length = 64;
    std::vector<uint8_t> bytes = version_bytes(child);
    // The header and the key "StringFileInfo" with its terminator fill exactly 36 bytes, so the
    // table starts 4-aligned right behind them.
    bytes.resize(36);
    VersionBlock table = string_table(u"A", {});
    table.length = 0xFFF0;
    const std::vector<uint8_t> table_bytes = version_bytes(table);
    // The table adds 12 bytes, so 48 of the child's 64 are overwritten and the last 16 keep their
    // 4-byte blocks.
    bytes.insert(bytes.end(), table_bytes.begin(), table_bytes.end());
    write_at(out, first_child + 64 * i, bytes);
  }
  return out;
}

VersionBlock string_file_info(std::vector<VersionBlock> tables) {
  // Has the same shape as a string table: text type, no value, just children.
  return string_table(u"StringFileInfo", std::move(tables));
}

VersionBlock string_table(std::u16string key, std::vector<VersionBlock> strings) {
  VersionBlock b;
  b.key = std::move(key);
  b.children = std::move(strings);
  return b;
}

VersionBlock version_string(std::u16string key, std::u16string value) {
  VersionBlock b;
  b.key = std::move(key);
  // The terminator is part of the value, so it counts in the value length.
  b.value = utf16_bytes(value + u'\0');
  return b;
}

VersionBlock var_file_info(std::vector<VersionBlock> vars) {
  return string_table(u"VarFileInfo", std::move(vars));
}

VersionBlock version_var(std::u16string key, std::vector<uint16_t> words) {
  VersionBlock b;
  b.key = std::move(key);
  // Binary type makes the value length count bytes: two words give 4.
  b.type = 0;
  for (uint16_t w : words) append_le(b.value, w);
  return b;
}

}  // namespace av::test
