// Resource directory walk.
//
// Images from `resource_image()`: headers end at 0x200, .text (0x200 bytes)
// at RVA 0x1000 / file 0x200, .rsrc (0x400 bytes) at RVA 0x2000 / file 0x400
// with the tree's root at its start; the file is 0x800 bytes, so RVAs from
// 0x2400 lie in no section and beyond the file. Tables are laid out
// breadth-first from the root: a root of n entries takes 16 + 8n bytes and the
// next table follows it.

#include <gtest/gtest.h>

#include "pe/pe.hpp"
#include "resource_test_util.hpp"
#include "support/pe_builder.hpp"
#include "support/pe_resources.hpp"

namespace av::test {
namespace {

using ember::PE;

constexpr uint32_t kBase = 0x2000;
constexpr uint32_t kSubdirectory = 0x80000000u;

PeBuilder image_with_rsrc(std::vector<uint8_t> raw) {
  PeBuilder b;
  b.add_section(".text", 0x1000, code_bytes());
  if (raw.size() < 0x400) raw.resize(0x400, 0);
  b.add_section(".rsrc", kBase, std::move(raw), 0x40000040);
  b.directory(2, kBase, 0x400);
  return b;
}

ResourceTable root_of(std::vector<ResourceEntry> entries) {
  ResourceTable root;
  root.entries = std::move(entries);
  return root;
}

PeBuilder resource_image(const ResourceTable& root) {
  return image_with_rsrc(resource_directory(kBase, root));
}

/// An entry whose OffsetToData is written as it is.
ResourceEntry raw_entry(uint32_t id, uint32_t offset_to_data) {
  ResourceEntry e;
  e.id = id;
  e.raw_offset_to_data = offset_to_data;
  return e;
}

/// A data entry 0x7000 past the base: RVA 0x9000, beyond the file.
ResourceEntry unreadable_data_entry(uint32_t id) { return raw_entry(id, 0x7000); }
const std::string kUnreadableDataEntry =
    "Error parsing a resource directory data entry, the RVA is invalid: 0x9000";

ResourceEntry version_data(const std::string& root_key) {
  VersionBlock root = version_root({});
  root.key = std::u16string(root_key.begin(), root_key.end());
  return resource_data(0x409, version_bytes(root));
}
std::string invalid_version(const std::string& key) {
  return "Invalid VS_VERSION_INFO block: " + key;
}

/// A tree with the warnings and the entry count its walk gives.
struct TreeCase {
  const char* what;
  ResourceTable root;
  std::vector<std::string> expected;
  uint64_t entries;
};

void expect_outcomes(const std::vector<TreeCase>& cases) {
  for (const TreeCase& c : cases) {
    const ResourceOutcome out = parse_resources(resource_image(c.root));
    EXPECT_EQ(out.warnings, c.expected) << c.what;
    EXPECT_EQ(out.entries, c.entries) << c.what;
  }
}

TEST(PeResources, DirectoryOutsideTheFileOrCutShort) {
  PeBuilder b = resource_image(ResourceTable{});
  b.directory(2, 0x9000, 0x100);
  ResourceOutcome out = parse_resources(b);
  EXPECT_EQ(out.warnings,
            std::vector<std::string>{
                "Invalid resources directory. Can't read directory data at RVA: 0x9000"});
  EXPECT_EQ(out.entries, 0u);
  EXPECT_EQ(out.bytes, 0);

  // .rsrc maps 0x1000 bytes but holds 0x200: a table 8 bytes before the end
  // of its raw data (file offset 0x5F8) reads 8 bytes.
  b = resource_image(ResourceTable{});
  b.sections[1].raw.resize(0x200);
  b.sections[1].virtual_size = 0x1000;
  b.directory(2, 0x21F8, 0x100);
  out = parse_resources(b);
  EXPECT_EQ(out.warnings,
            (std::vector<std::string>{
                truncated("IMAGE_RESOURCE_DIRECTORY", 0x5F8),
                "Invalid resources directory. Can't parse directory data at RVA: 0x21f8"}));
  EXPECT_EQ(out.entries, 0u);
}

TEST(PeResources, EntriesPerDirectoryAndPerFile) {
  std::vector<TreeCase> cases;
  {
    ResourceTable root;
    root.named_count = 4000;
    root.id_count = 97;
    cases.push_back(
        {"4097 in one table",
         root,
         {"Error parsing the resources directory. The directory contains 4097 entries (>4096)"},
         0});
  }
  {
    ResourceTable root;
    for (uint32_t i = 0; i < 4096; ++i) root.entries.push_back(resource_data(i, {}));
    cases.push_back({"4096 in one table", root, {}, 4096});
  }
  // A root of 9 entries, 8 of them leading to one shared table of 4094
  // entries (9 + 8 * 4094 = 32761), the last to a table of 7 or 8 more.
  auto shared = std::make_shared<ResourceTable>();
  for (uint32_t i = 0; i < 4094; ++i) shared->entries.push_back(resource_data(i, {}));
  for (const auto& [last, expected, entries] :
       {std::tuple<uint32_t, const char*, uint64_t>{7, nullptr, 32768},
        {8,
         "Error parsing the resources directory. The file contains at least 32769 entries (>32768)",
         32769}}) {
    ResourceTable root;
    for (uint32_t i = 0; i < 8; ++i) root.entries.push_back(resource_dir(100 + i, shared));
    auto tail = std::make_shared<ResourceTable>();
    for (uint32_t i = 0; i < last; ++i) tail->entries.push_back(resource_data(i, {}));
    root.entries.push_back(resource_dir(200, tail));
    cases.push_back({"32768 in all", root,
                     expected ? std::vector<std::string>{expected} : std::vector<std::string>{},
                     entries});
  }
  expect_outcomes(cases);
}

TEST(PeResources, NestingDepth) {
  // A chain of `tables` tables, each leading to the next, the last to data:
  // levels 0 to 32 are read, a table at level 33 is refused uncounted.
  for (const auto& [tables, expected] :
       {std::pair<int, const char*>{33, nullptr},
        {34, "Error parsing the resources directory. Excessively nested table depth 33 (>32)"}}) {
    auto table = resource_table({resource_data(1, {})});
    for (int i = 1; i < tables; ++i) table = resource_table({resource_dir(1, table)});
    const ResourceOutcome out = parse_resources(resource_image(*table));
    EXPECT_EQ(out.warnings,
              expected ? std::vector<std::string>{expected} : std::vector<std::string>{})
        << tables;
    EXPECT_EQ(out.entries, 33u) << tables;
  }
}

TEST(PeResources, TablesOnTheWayDownAreNotReadAgain) {
  // Offsets: a root of one entry puts the next table at 0x18, of two at 0x20.
  std::vector<TreeCase> cases;
  {
    ResourceTable root;
    root.entries = {unreadable_data_entry(1)};
    cases.push_back({"control: the unreadable entry warns", root, {kUnreadableDataEntry}, 1});
  }
  {
    // The stop at the root skips the rest of the table, warning and all.
    ResourceTable root;
    root.entries = {raw_entry(1, kSubdirectory | 0), unreadable_data_entry(2)};
    cases.push_back({"entry leading to its own table", root, {}, 2});
  }
  {
    ResourceTable root;
    root.entries = {resource_dir(
        1, resource_table({raw_entry(1, kSubdirectory | 0), unreadable_data_entry(2)}))};
    cases.push_back({"child leading back to the root", root, {}, 3});
  }
  {
    ResourceTable root;
    root.entries = {resource_dir(1, resource_table({raw_entry(1, kSubdirectory | 0x18)}))};
    cases.push_back({"child leading to itself", root, {}, 2});
  }
  {
    // root -> A (0x18) -> B (0x30) -> A again.
    ResourceTable root;
    root.entries = {resource_dir(
        1,
        resource_table({resource_dir(2, resource_table({raw_entry(3, kSubdirectory | 0x18)}))}))};
    cases.push_back({"two tables leading to each other", root, {}, 3});
  }
  {
    // A table reached from two siblings is read twice.
    ResourceTable root;
    auto shared = resource_table({resource_data(1, {})});
    root.entries = {resource_dir(1, shared), resource_dir(2, shared)};
    cases.push_back({"siblings sharing a table", root, {}, 4});
  }
  expect_outcomes(cases);
}

/// .rsrc content: a root of two named entries leading to data, whose names
/// lie `first` and `second` bytes from the base (their bytes left to the caller).
std::vector<uint8_t> rsrc_with_two_names(uint32_t first, uint32_t second) {
  ResourceTable root;
  for (uint32_t at : {first, second}) {
    ResourceEntry e = resource_data(0, {});
    e.name = u"";
    e.raw_name = kSubdirectory | at;
    root.entries.push_back(e);
  }
  std::vector<uint8_t> raw = resource_directory(kBase, root);
  raw.resize(0x400, 0);
  return raw;
}

TEST(PeResources, NamesThatOverlap) {
  // Two named entries whose names lie at 0x100 (length 8) and at `second`
  // (length 2) from the base. A name starting after the last one's start and
  // no further than start + length (counted in bytes, inclusive) overlaps.
  for (const auto& [second, overlaps] :
       {std::pair<uint32_t, bool>{0x104, true}, {0x108, true}, {0x109, false}, {0xFC, false}}) {
    std::vector<uint8_t> raw = rsrc_with_two_names(0x100, second);
    raw[0x100] = 8;
    raw[second] = 2;
    raw[second + 1] = 0;
    const ResourceOutcome out = parse_resources(image_with_rsrc(raw));
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", kBase + second);
    EXPECT_EQ(out.warnings,
              overlaps
                  ? std::vector<std::string>{"Error parsing the resources directory, attempting to "
                                             "read entry name. Entry names overlap " +
                                             std::string(hex)}
                  : std::vector<std::string>{})
        << hex;
    // Both lengths count, also the one of the entry that stopped the walk.
    EXPECT_EQ(out.bytes, 8 + 2) << hex;
  }
}

TEST(PeResources, NamesAreRenderedAfterTheLoop) {
  // The first name, at 0x22FE, says 200 units; its 256 bytes up to the end of
  // .rsrc hold no terminator, and the rest lies beyond the file: it cannot be
  // rendered. A second name overlapping it removes it from the name pass.
  for (const auto& [second, expected] :
       {std::pair<uint32_t, const char*>{
            0x3C7, "Failed rendering pascal string, attempting to read from RVA 0x2300"},
        {0x302,
         "Error parsing the resources directory, attempting to read entry name. Entry names "
         "overlap 0x2302"}}) {
    std::vector<uint8_t> raw = rsrc_with_two_names(0x2FE, second);
    raw[0x2FE] = 200;
    for (size_t i = 0x300; i < 0x400; i += 2) raw[i] = 'A';
    EXPECT_EQ(parse_resources(image_with_rsrc(raw)).warnings, std::vector<std::string>{expected})
        << second;
  }
}

TEST(PeResources, SizeWarningOnceAtTheNextEntry) {
  // Data sizes and name lengths are counted; once they exceed the file
  // (0x800 bytes) the next entry processed, in whatever table, warns, once.
  const std::string warning =
      "Resource size 0x10000 exceeds file size 0x800, overlapping resources found.";
  const auto big = [] {
    ResourceEntry e = resource_data(1, {});
    e.data_size = 0x10000;
    return e;
  };
  struct Case {
    const char* what;
    ResourceTable root;
    bool warns;
  };
  std::vector<Case> cases;
  {
    ResourceTable root;
    root.entries = {big(), resource_data(2, {}),
                    resource_dir(3, resource_table({resource_data(4, {}), resource_data(5, {})}))};
    cases.push_back({"exceeded by the first entry", root, true});
  }
  {
    ResourceTable root;
    root.entries = {resource_data(1, {}), big()};
    cases.push_back({"exceeded by the last entry", root, false});
  }
  {
    ResourceTable root;
    root.entries = {resource_dir(1, resource_table({big()})), resource_data(2, {})};
    cases.push_back({"exceeded in a child", root, true});
  }
  for (const Case& c : cases) {
    const PeBuilder b = resource_image(c.root);
    ASSERT_EQ(b.build().size(), 0x800u);
    const ResourceOutcome out = parse_resources(b);
    EXPECT_EQ(out.warnings,
              c.warns ? std::vector<std::string>{warning} : std::vector<std::string>{})
        << c.what;
    EXPECT_EQ(out.size_warned, c.warns) << c.what;
    EXPECT_EQ(out.bytes, 0x10000) << c.what;
  }
}

TEST(PeResources, EntriesAndDataEntriesCutShort) {
  // .rsrc holds 0x200 bytes at RVA 0x2000 (file 0x400), .more 0x200 bytes at
  // 0x2200 (file 0x600); alignments 0x200. A root of 5 entries at 0x21D3 has
  // entry 3 at 0x21FB, 5 bytes before the end of .rsrc's raw data. Entries 0
  // to 2 lead to a zeroed data entry in .more; entry 4 (in .more) would lead
  // beyond the file if it were read.
  {
    PeBuilder b;
    b.section_alignment = 0x200;
    b.add_section(".text", 0x1000, code_bytes());
    std::vector<uint8_t> rsrc(0x200, 0);
    rsrc[0x1D3 + 14] = 5;                                                // NumberOfIdEntries
    for (size_t i = 0; i < 3; ++i) rsrc[0x1D3 + 16 + 8 * i + 5] = 0x01;  // OffsetToData 0x100
    b.add_section(".rsrc", 0x2000, rsrc, 0x40000040);
    std::vector<uint8_t> more(0x200, 0);
    more[3 + 4 + 3] = 0x07;  // entry 4: OffsetToData 0x07000000
    b.add_section(".more", 0x2200, more, 0x40000040);
    b.directory(2, 0x21D3, 0x100);
    const ResourceOutcome out = parse_resources(b);
    EXPECT_EQ(out.warnings,
              (std::vector<std::string>{
                  truncated("IMAGE_RESOURCE_DIRECTORY_ENTRY", 0x5FB),
                  "Error parsing the resources directory, Entry 3 is invalid, RVA = 0x21fb. "}));
    EXPECT_EQ(out.entries, 5u);
  }
  // An entry beyond the file and every section gives only the second warning.
  {
    std::vector<uint8_t> raw(0x400, 0);
    raw[0x3F0 + 14] = 2;
    PeBuilder b = image_with_rsrc(raw);
    b.directory(2, 0x23F0, 0x100);
    EXPECT_EQ(parse_resources(b).warnings,
              std::vector<std::string>{
                  "Error parsing the resources directory, Entry 0 is invalid, RVA = 0x2400. "});
  }
  // A data entry 8 bytes before the end of .rsrc's raw data (0x200 bytes,
  // mapping 0x1000) is cut short; either failure ends the table.
  for (const auto& [target, expected] :
       {std::pair<uint32_t, std::string>{0x1F8, truncated("IMAGE_RESOURCE_DATA_ENTRY", 0x5F8)},
        {0x7000, kUnreadableDataEntry}}) {
    ResourceTable root;
    root.entries = {raw_entry(1, target), unreadable_data_entry(2)};
    PeBuilder b = resource_image(root);
    b.sections[1].raw.resize(0x200);
    b.sections[1].virtual_size = 0x1000;
    EXPECT_EQ(parse_resources(b).warnings, std::vector<std::string>{expected}) << target;
  }
}

TEST(PeResources, StringTablesAreReadBelowTypeSix) {
  // Language entries of a string block whose data lies beyond the file warn
  // each; the file is 0x800 bytes, so data at 0x7FF of any size is readable.
  const auto language = [](uint32_t id, uint32_t rva, uint32_t size) {
    ResourceEntry e = resource_data(id, {});
    e.data_rva = rva;
    e.data_size = size;
    return e;
  };
  const auto block = [&](uint32_t id) {
    return resource_dir(id, resource_table({language(0x409, 0x9000, 16), language(0x407, 0x800, 32),
                                            language(0x406, 0x7FF, 0xFFFFFFFF)}));
  };
  const std::vector<std::string> both = {
      "Error parsing resource of type RT_STRING at RVA 0x9000 with size 16",
      "Error parsing resource of type RT_STRING at RVA 0x800 with size 32"};
  ResourceEntry named_block = block(1);
  named_block.name = std::u16string(u"B");
  const std::vector<TreeCase> cases = {
      {"type 6", root_of({resource_dir(6, resource_table({block(1)}))}), both, 5},
      {"type 6 below the root",
       root_of({resource_dir(7, resource_table({resource_dir(6, resource_table({block(1)}))}))}),
       both, 6},
      {"named block", root_of({resource_dir(6, resource_table({named_block}))}), {}, 5},
      {"type 0x10006", root_of({resource_dir(0x10006, resource_table({block(1)}))}), {}, 5},
      {"type 3", root_of({resource_dir(3, resource_table({block(1)}))}), {}, 5},
  };
  expect_outcomes(cases);
}

TEST(PeResources, VersionResourcesOfTypeSixteenAtTheRoot) {
  // Each version block has a wrong root key, so each walk shows as a warning.
  // Under type 16: a name table of two entries, the first leading to the
  // given languages, the second to one more.
  const auto names = [](std::vector<ResourceEntry> first_languages) {
    return resource_table({resource_dir(1, resource_table(std::move(first_languages))),
                           resource_dir(2, resource_table({version_data("second name")}))});
  };
  ResourceEntry type_data = version_data("V1");
  type_data.id = 16;
  ResourceEntry named_type = resource_dir(0, names({version_data("V1")}));
  named_type.name = u"";
  named_type.raw_name = kSubdirectory | 0x10010;  // a name beyond the file: length 0
  const std::vector<TreeCase> cases = {
      {"two languages of the first name",
       root_of({resource_dir(16, names({version_data("V1"), version_data("V2")}))}),
       {invalid_version("V1"), invalid_version("V2")},
       6},
      {"named type with low bits 0x10", root_of({named_type}), {invalid_version("V1")}, 5},
      {"numbered type 0x10010",
       root_of({resource_dir(0x10010, names({version_data("V1")}))}),
       {invalid_version("V1")},
       5},
      {"type 16 below the root",
       root_of({resource_dir(3, resource_table({resource_dir(16, names({version_data("V1")}))}))}),
       {},
       6},
      {"type 16 leading to data", root_of({type_data}), {}, 1},
      {"first name leading to data",
       root_of({resource_dir(16, resource_table({version_data("V1")}))}),
       {},
       2},
  };
  expect_outcomes(cases);
}

}  // namespace
}  // namespace av::test
