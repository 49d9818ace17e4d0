// Load config, the dynamic relocation table it points at, and function
// overrides. Images come from `image_with_data`: section 2 (".rdata") starts
// at RVA 0x2000 = file offset 0x400 and its raw data ends at RVA 0x2400 (file
// offset 0x800, the end of the file). The load config sits at 0x2000; a
// dynamic relocation table at 0x2200 is DynamicValueRelocTableOffset 0x200 in
// section 2.

#include <gtest/gtest.h>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_builder.hpp"

namespace av::test {
namespace {

using ember::PE;

constexpr uint32_t kTableOffset = 0x200;

/// A whole load config (192 or 320 bytes) with `size` in its Size field and
/// the dynamic relocation table's offset and section number in fields 37 and 38.
std::vector<uint8_t> load_config(bool plus, uint32_t size, uint32_t table_offset,
                                 uint16_t table_section) {
  std::vector<uint8_t> out(plus ? 320 : 192, 0);
  const size_t offset_field = plus ? 224 : 136;
  const size_t section_field = plus ? 228 : 140;
  write_at(out, 0, le32(size));
  write_at(out, offset_field, le32(table_offset));
  write_at(out, section_field, le16(table_section));
  return out;
}

/// A dynamic relocation table header.
std::vector<uint8_t> table_header(uint32_t version, uint32_t size) {
  std::vector<uint8_t> out = le32(version);
  append(out, le32(size));
  return out;
}

/// A dynamic relocation entry header: 12 bytes in PE32+, else 8.
std::vector<uint8_t> entry_header(bool plus, uint64_t symbol, uint32_t relocation_size) {
  std::vector<uint8_t> out = plus ? le64(symbol) : le32(static_cast<uint32_t>(symbol));
  append(out, le32(relocation_size));
  return out;
}

/// A version-1 table holding `entries` (headers with their data).
std::vector<uint8_t> table_v1(const std::vector<uint8_t>& entries) {
  std::vector<uint8_t> out = table_header(1, static_cast<uint32_t>(entries.size()));
  append(out, entries);
  return out;
}

const std::string kVersion2 = "No parsing available for IMAGE_DYNAMIC_RELOCATION_TABLE.Version = 2";

TEST(PeLoadConfig, FieldCountDecidesTheBranch) {
  // Every load config points at a version-2 table, whose warning shows that
  // the dynamic relocations were walked.
  struct Case {
    bool plus;
    uint32_t size;
    std::string outcome;
    bool walked;
  };
  const std::string without_table = "NotPE: load config without DynamicValueRelocTableOffset";
  const std::vector<Case> cases = {
      {false, 4, "parsed", false},        {false, 128, "parsed", false},
      {false, 132, without_table, false}, {false, 136, without_table, false},
      {false, 140, without_table, false}, {false, 142, "parsed", true},
      {false, 192, "parsed", true},       {false, 0, "parsed", true},  // no match: 52 fields
      {false, 5, "parsed", true},         {false, 208, "parsed", true},
      {true, 4, "parsed", false},         {true, 208, "parsed", false},
      {true, 216, without_table, false},  {true, 224, without_table, false},
      {true, 228, without_table, false},  {true, 230, "parsed", true},
      {true, 320, "parsed", true},        {true, 0, "parsed", true},
      {true, 142, "parsed", true},  // a PE32 running sum, none in PE32+
  };
  for (const Case& c : cases) {
    PeBuilder b = image_with_data(section_data({{0, load_config(c.plus, c.size, kTableOffset, 2)},
                                                {0x200, table_header(2, 0)}}),
                                  c.plus);
    b.directory(10, kDataRva, 0x40);
    const std::vector<uint8_t> bytes = b.build();
    const std::string what = std::to_string(c.plus) + " " + std::to_string(c.size);
    ASSERT_EQ(parse_outcome(bytes), c.outcome) << what;
    if (c.outcome != "parsed") continue;
    PE pe(bytes);
    EXPECT_TRUE(pe.has_load_config) << what;
    EXPECT_FALSE(pe.has_dynamic_relocations) << what;
    EXPECT_EQ(warnings_without(pe),
              c.walked ? std::vector<std::string>{kVersion2} : std::vector<std::string>{})
        << what;
  }
}

TEST(PeLoadConfig, ShortUnreadableAndUnknownLayouts) {
  struct Case {
    const char* what;
    bool plus;
    std::optional<uint16_t> magic;
    uint32_t rva;
    uint32_t size_field;
    std::vector<std::string> warnings;
  };
  // At RVA 0x239C 100 bytes of raw data remain (file offset 0x79C = 1948).
  const std::vector<Case> cases = {
      {"35 fields need 128 bytes",
       false,
       {},
       0x239C,
       128,
       {corrupt_header("IMAGE_LOAD_CONFIG_DIRECTORY", 1948)}},
      {"5 fields fit", false, {}, 0x239C, 16, {}},
      {"52 PE32+ fields need 320 bytes",
       true,
       {},
       0x239C,
       320,
       {corrupt_header("IMAGE_LOAD_CONFIG_DIRECTORY", 1948)}},
      {"beyond the file",
       false,
       {},
       0x9000,
       0,
       {"Invalid LOAD_CONFIG information. Can't read data at RVA: 0x9000"}},
      {"neither PE32 nor PE32+",
       false,
       0x107,
       kDataRva,
       64,
       {"Invalid type 0x0107 in Optional Header.",
        "Don't know how to parse LOAD_CONFIG information for non-PE32/PE32+ file"}},
  };
  for (const Case& c : cases) {
    PeBuilder b =
        image_with_data(section_data({{c.rva == 0x239C ? 0x39C : 0, le32(c.size_field)}}), c.plus);
    b.magic = c.magic;
    b.directory(10, c.rva, 0x40);
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(pe.has_load_config, c.warnings.empty()) << c.what;
    EXPECT_EQ(warnings_without(pe), c.warnings) << c.what;
  }
}

TEST(PeDynamicRelocations, TableVersionsAndEntryKinds) {
  // A block whose 16-bit words are 0x3004 0x1000 0xA004 0x2000: the 32-bit
  // format-3 entries repeat offset 4, the 16-bit offsets of formats 4 and 5
  // repeat it too, the base-relocation words are all different.
  const std::vector<uint8_t> mixed = [] {
    std::vector<uint8_t> out = le32(0x1000);
    append(out, le32(16));
    append(out, le32(0x10003004));
    append(out, le32(0x2000A004));
    return out;
  }();
  const auto with_data = [](bool plus, uint64_t symbol, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> out = entry_header(plus, symbol, static_cast<uint32_t>(data.size()));
    append(out, data);
    return out;
  };
  const std::string overlap = "Overlapping offsets in relocation data at RVA: 0x1004";
  std::vector<uint8_t> skipped_only;
  for (uint64_t symbol : {0, 1, 2}) append(skipped_only, entry_header(false, symbol, 0));

  struct Case {
    const char* what;
    bool plus;
    uint32_t offset;
    uint16_t section;
    size_t table_at;
    std::vector<uint8_t> table;
    bool has_dynamic_relocations;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"section number 0",
       false,
       kTableOffset,
       0,
       0x200,
       table_v1(entry_header(false, 3, 0)),
       false,
       {}},
      {"section number beyond the sections",
       false,
       kTableOffset,
       3,
       0x200,
       table_v1(entry_header(false, 3, 0)),
       false,
       {}},
      {"offset 0", false, 0, 2, 0x200, table_v1(entry_header(false, 3, 0)), false, {}},
      {"version 2", false, kTableOffset, 2, 0x200, table_header(2, 0), false, {kVersion2}},
      {"version 1 without entries", false, kTableOffset, 2, 0x200, table_header(1, 0), false, {}},
      {"only skipped symbols", false, kTableOffset, 2, 0x200, table_v1(skipped_only), false, {}},
      {"symbol 3", false, kTableOffset, 2, 0x200, table_v1(entry_header(false, 3, 0)), true, {}},
      {"symbol 3 walks 32-bit entries",
       true,
       kTableOffset,
       2,
       0x200,
       table_v1(with_data(true, 3, mixed)),
       true,
       {overlap}},
      {"symbol 4 walks 16-bit offsets",
       false,
       kTableOffset,
       2,
       0x200,
       table_v1(with_data(false, 4, mixed)),
       true,
       {overlap}},
      {"symbol 5 walks 16-bit offsets",
       false,
       kTableOffset,
       2,
       0x200,
       table_v1(with_data(false, 5, mixed)),
       true,
       {overlap}},
      {"symbol 6 walks base relocations",
       false,
       kTableOffset,
       2,
       0x200,
       table_v1(with_data(false, 6, mixed)),
       true,
       {}},
      {"symbol 8 walks base relocations",
       false,
       kTableOffset,
       2,
       0x200,
       table_v1(with_data(false, 8, mixed)),
       true,
       {}},
      {"a 64-bit symbol with high bits is above 7",
       true,
       kTableOffset,
       2,
       0x200,
       table_v1(with_data(true, 0x100000003ull, mixed)),
       true,
       {}},
      // The table at 0x23E4: its header, one 12-byte entry, then 8 bytes left.
      {"entry header cut short keeps the entries before",
       true,
       0x3E4,
       2,
       0x3E4,
       [] {
         std::vector<uint8_t> t = table_header(1, 0x20);
         append(t, entry_header(true, 3, 0));
         return t;
       }(),
       true,
       {corrupt_header("IMAGE_DYNAMIC_RELOCATION", 2040)}},
      {"entry beyond the file",
       false,
       kTableOffset,
       2,
       0x200,
       [] {
         std::vector<uint8_t> t = table_header(1, 0x10000);
         append(t, entry_header(false, 0, 0x8000));  // the next one at 0x2210 + 0x8000
         return t;
       }(),
       false,
       {"Invalid relocation information. Can't read data at RVA: 0xa210"}},
      {"table beyond the file",
       false,
       0x10000,
       2,
       0x200,
       {},
       false,
       {"Invalid IMAGE_DYNAMIC_RELOCATION_TABLE information. Can't read data at RVA: 0x12000"}},
  };
  for (const Case& c : cases) {
    const uint32_t size_field = c.plus ? 230 : 142;
    PeBuilder b =
        image_with_data(section_data({{0, load_config(c.plus, size_field, c.offset, c.section)},
                                      {c.table_at, c.table}}),
                        c.plus);
    b.directory(10, kDataRva, 0x40);
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_TRUE(pe.has_load_config) << c.what;
    EXPECT_EQ(pe.has_dynamic_relocations, c.has_dynamic_relocations) << c.what;
    EXPECT_EQ(warnings_without(pe), c.warnings) << c.what;
  }
}

TEST(PeDynamicRelocations, ShortTableHeaderRulesTheFileOut) {
  // The table at 0x23FC has 4 bytes (file offset 0x7FC = 2044).
  const std::vector<uint8_t> data = section_data({{0, load_config(false, 142, 0x3FC, 2)}});
  {
    PeBuilder b = image_with_data(data);
    b.directory(10, kDataRva, 0x40);
    EXPECT_EQ(parse_outcome(b.build()), "NotPE: dynamic relocation table is None");
  }
  const std::vector<uint8_t> bytes = image_with_data(data).build();
  PE pe(bytes);
  EXPECT_THROW(pe.parse_dynamic_relocations(0x3FC, 2), ember::NotPE);
  EXPECT_EQ(pe.warnings.back(), corrupt_header("IMAGE_DYNAMIC_RELOCATION_TABLE", 2044));
}

/// Function-override data: the header (size of the records), then the records.
std::vector<uint8_t> override_header(uint32_t records_size) { return le32(records_size); }

/// One override record with its RVA list and base-relocation blocks.
std::vector<uint8_t> override_record(const std::vector<uint32_t>& rvas,
                                     const std::vector<uint8_t>& blocks) {
  std::vector<uint8_t> out = le32(0);
  append(out, le32(0));
  append(out, le32(static_cast<uint32_t>(4 * rvas.size())));
  append(out, le32(static_cast<uint32_t>(blocks.size())));
  for (uint32_t r : rvas) append(out, le32(r));
  append(out, blocks);
  return out;
}

std::vector<uint8_t> bdd_info(uint32_t records_size) {
  std::vector<uint8_t> out = le32(1);
  append(out, le32(records_size));
  return out;
}

TEST(PeDynamicRelocations, FunctionOverrideAndBddRecords) {
  struct Case {
    const char* what;
    uint32_t rva;
    std::vector<uint8_t> data;
    std::vector<std::string> warnings;
    bool not_pe = false;
  };
  const std::vector<uint8_t> record =
      override_record({0x1000, 0x1010}, relocation_block(0x1000, {0x3004, 0x3004}));
  const std::vector<Case> cases = {
      {"header size 0 goes to the BDD records",
       0x2100,
       concat({override_header(0), bdd_info(16), std::vector<uint8_t>(16, 0x11)}),
       {}},
      {"a record's blocks are walked after its RVAs",
       0x2100,
       concat({override_header(static_cast<uint32_t>(record.size())), record, bdd_info(8),
               std::vector<uint8_t>(8, 0x11)}),
       {"Overlapping offsets in relocation data at RVA: 0x1004"}},
      {"header cut short",
       0x23FE,
       {},
       {corrupt_header("IMAGE_FUNCTION_OVERRIDE_HEADER", 2046),
        "Invalid function override header. Can't read data at RVA: 0x23fe"}},
      {"record cut short",
       0x23F0,
       override_header(32),
       {corrupt_header("IMAGE_FUNCTION_OVERRIDE_DYNAMIC_RELOCATION", 2036),
        "Invalid function override info. Can't read data at RVA: 0x23f4"}},
      {"BDD information cut short",
       0x23F8,
       override_header(0),
       {corrupt_header("IMAGE_BDD_INFO", 2044),
        "Invalid bdd info. Can't read data at RVA: 0x23fc"}},
      {"BDD record cut short",
       0x23E8,
       concat({override_header(0), bdd_info(16)}),
       {corrupt_header("IMAGE_BDD_DYNAMIC_RELOCATION", 2044),
        "Invalid bdd dynamic relocation. Can't read data at RVA: 0x23fc"}},
      // RVAs at 0x23F4, 0x23F8 and 0x23FC fit; the fourth, at 0x2400, has no byte.
      {"override RVA cut short",
       0x23E0,
       concat({override_header(32), le32(0), le32(0), le32(16), le32(0)}),
       {},
       true},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes =
        image_with_data(section_data({{c.rva - kDataRva, c.data}})).build();
    PE pe(bytes);
    const size_t before = pe.warnings.size();
    if (c.not_pe) {
      try {
        pe.parse_function_override(c.rva);
        ADD_FAILURE() << c.what << ": no NotPE";
      } catch (const ember::NotPE& e) {
        EXPECT_STREQ(e.what(), "struct.error in function override") << c.what;
      }
    } else {
      pe.parse_function_override(c.rva);
    }
    EXPECT_EQ(warnings_since(pe, before), c.warnings) << c.what;
  }
}

TEST(PeDynamicRelocations, FunctionOverrideThroughTheLoadConfig) {
  const auto image = [](const std::vector<uint8_t>& override_data, uint32_t raw_span) {
    std::vector<uint8_t> table = table_v1(entry_header(false, 7, 0));
    append(table, override_data);
    PeBuilder b = image_with_data(
        section_data({{0, load_config(false, 142, kTableOffset, 2)}, {kTableOffset, table}}));
    b.sections[1].virtual_size = raw_span;
    b.directory(10, kDataRva, 0x40);
    return b.build();
  };
  {
    std::vector<uint8_t> data = override_header(0);
    append(data, bdd_info(0));
    const std::vector<uint8_t> bytes = image(data, 0x1000);
    PE pe(bytes);
    EXPECT_TRUE(pe.has_load_config);
    EXPECT_TRUE(pe.has_dynamic_relocations);
    EXPECT_EQ(warnings_without(pe), std::vector<std::string>());
  }
  {
    // The override data starts at 0x2210 with a record whose RVA list runs
    // past 0x2400, where the section ends with the file: the read there fails
    // and the load config does not count.
    std::vector<uint8_t> data = override_header(16);
    append(data, le32(0));
    append(data, le32(0));
    append(data, le32(0x2400 - 0x2224 + 4));
    append(data, le32(0));
    const std::vector<uint8_t> bytes = image(data, 0x400);
    PE pe(bytes);
    EXPECT_FALSE(pe.has_load_config);
    EXPECT_FALSE(pe.has_dynamic_relocations);
    EXPECT_EQ(warnings_without(pe),
              std::vector<std::string>{"Failed to process directory "
                                       "\"IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG\": data at RVA can't "
                                       "be fetched. Corrupt header?"});
    // When the section spans further in memory, the RVA at 0x2400 reads no
    // byte instead, which rules the file out.
    EXPECT_EQ(parse_outcome(image(data, 0x1000)), "NotPE: struct.error in function override");
  }
}

}  // namespace
}  // namespace av::test
