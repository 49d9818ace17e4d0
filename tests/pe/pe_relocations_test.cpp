// Base-relocation blocks and their entries. Images come from
// `image_with_data`: the blocks sit at RVA 0x2000 (file offset 0x400) in a
// section whose raw data ends at RVA 0x2400 and whose SizeOfImage is 0x3000.

#include <gtest/gtest.h>

#include <optional>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_builder.hpp"
#include "support/pe_tables.hpp"

namespace av::test {
namespace {

using ember::PE;

std::string overlapping(const char* rva) {
  return std::string("Overlapping offsets in relocation data at RVA: ") + rva;
}

TEST(PeRelocations, BlockWalkThroughTheDirectory) {
  struct Case {
    const char* what;
    std::vector<uint8_t> blocks;
    /// Where the blocks are placed in the section data, and the directory.
    size_t at = 0;
    uint32_t rva = kDataRva;
    std::optional<uint32_t> size;  // defaults to the blocks' length
    bool has_relocations;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"two valid blocks",
       concat({relocation_block(0x1000, {0x3004, 0x3008}),
               relocation_block(0x2000, {0x3010, 0x0000})}),
       0,
       kDataRva,
       {},
       true,
       {}},
      {"same offset with another type is no repeat",
       relocation_block(0x1000, {0x3004, 0xA004}),
       0,
       kDataRva,
       {},
       true,
       {}},
      {"a repeat ends its block, not the walk",
       concat({relocation_block(0x1000, {0x3004, 0x3008, 0x3004}),
               relocation_block(0x2000, {0xA010, 0xA010})}),
       0,
       kDataRva,
       {},
       true,
       {overlapping("0x1004"), overlapping("0x2010")}},
      {"SizeOfBlock 0 ends the walk unread beyond",
       concat({relocation_block(0x1000, {}, 0), relocation_block(0x3001, {})}),
       0,
       kDataRva,
       {},
       true,
       {}},
      {"VirtualAddress equal to SizeOfImage passes",
       relocation_block(0x3000, {0x3004}),
       0,
       kDataRva,
       {},
       true,
       {}},
      {"VirtualAddress beyond the image after a good block",
       concat({relocation_block(0x1000, {0x3004}), relocation_block(0x3001, {})}),
       0,
       kDataRva,
       {},
       true,
       {"Invalid relocation information. VirtualAddress outside of Image: 0x3001"}},
      {"VirtualAddress beyond the image first",
       relocation_block(0x3001, {}),
       0,
       kDataRva,
       {},
       false,
       {"Invalid relocation information. VirtualAddress outside of Image: 0x3001"}},
      {"SizeOfBlock beyond the image",
       relocation_block(0x1000, {}, 0x3001),
       0,
       kDataRva,
       {},
       false,
       {"Invalid relocation information. SizeOfBlock too large: 12289"}},
      // SizeOfBlock 4 moves to RVA 0x2004: VirtualAddress 4 (the field just
      // read) and SizeOfBlock from 0x2008.
      {"SizeOfBlock below 8 overlaps the next header",
       concat({relocation_block(0x1000, {}, 4), le32(0x3001)}),
       0,
       kDataRva,
       16u,
       true,
       {"Invalid relocation information. SizeOfBlock too large: 12289"}},
      // SizeOfBlock 11 holds one entry; the odd byte is skipped and the next
      // header starts right after it.
      {"odd SizeOfBlock",
       concat({relocation_block(0x1000, {0x3004}, 11),
               {0xEE},
               relocation_block(0x2000, {0x3008, 0x3008})}),
       0,
       kDataRva,
       23u,
       true,
       {overlapping("0x2008")}},
      {"header cut short by the raw data",
       {},
       0x3FC,
       0x23FC,
       8u,
       false,
       {corrupt_header("IMAGE_BASE_RELOCATION", 2044)}},
      {"a later block cut short keeps the earlier one",
       relocation_block(0x1000, {0x3004}),
       0x3F6,
       0x23F6,
       0x20u,
       true,
       {corrupt_header("IMAGE_BASE_RELOCATION", 2048)}},
      {"header beyond the file",
       {},
       0,
       0x9000,
       8u,
       false,
       {"Invalid relocation information. Can't read data at RVA: 0x9000"}},
      {"size 0 reads nothing", {}, 0, 0x9000, 0u, false, {}},
  };
  for (const Case& c : cases) {
    PeBuilder b = image_with_data(section_data({{c.at, c.blocks}}));
    b.directory(5, c.rva, c.size.value_or(static_cast<uint32_t>(c.blocks.size())));
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(pe.has_relocations, c.has_relocations) << c.what;
    EXPECT_EQ(warnings_without(pe), c.warnings) << c.what;
  }
}

TEST(PeRelocations, EntryDecodingByFormat) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int64_t length;
    int format;
    std::vector<int32_t> offsets;
    std::vector<std::string> warnings;
  };
  const auto words = [](std::initializer_list<uint16_t> list) {
    std::vector<uint8_t> out;
    for (uint16_t w : list) append(out, le16(w));
    return out;
  };
  const std::vector<uint8_t> wide = concat({le32(0x00012004), le32(0x00034008), le32(0xFFFFF004)});
  const std::vector<Case> cases = {
      {"format 0 keys on offset and type", words({0x3004, 0xA004}), 4, 0, {4, 4}, {}},
      {"format 0 repeat",
       words({0x3004, 0x3008, 0x3004, 0x300C}),
       8,
       0,
       {4, 8},
       {overlapping("0x1004")}},
      {"format 4 keys on the offset", words({0x3004, 0xA004}), 4, 4, {4}, {overlapping("0x1004")}},
      {"format 5 keys on the offset", words({0x3004, 0xA004}), 4, 5, {4}, {overlapping("0x1004")}},
      {"format 3 has 32-bit entries", wide, 12, 3, {4, 8}, {overlapping("0x1004")}},
      {"format 3 ignores a partial entry", wide, 6, 3, {4}, {}},
      {"an odd byte is no entry", words({0x3004, 0x3008}), 3, 0, {4}, {}},
      {"one byte holds no entry", words({0x3004}), 1, 0, {}, {}},
      {"a negative length reads nothing here", words({0x3004}), -8, 0, {}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = image_with_data(section_data({{0, c.data}})).build();
    PE pe(bytes);
    const size_t before = pe.warnings.size();
    EXPECT_EQ(pe.parse_relocation_entries(kDataRva, 0x1000, c.length, c.format), c.offsets)
        << c.what;
    EXPECT_EQ(warnings_since(pe, before), c.warnings) << c.what;
  }
  {
    const std::vector<uint8_t> bytes = image_with_data(section_data({})).build();
    PE pe(bytes);
    EXPECT_EQ(pe.parse_relocation_entries(0x9000, 0x1000, 4, 0), std::vector<int32_t>());
    EXPECT_EQ(pe.warnings.back(), "Bad RVA in relocation data: 0x9000");
  }
}

TEST(PeRelocations, WalkUsesTheEntryFormat) {
  // One block of 8 bytes of entries: 16-bit words 0x3004 0x1000 0xA004 0x2000,
  // or 32-bit values 0x10003004 0x2000A004 (both offset 4).
  const std::vector<uint8_t> blocks =
      concat({le32(0x1000), le32(16), le32(0x10003004), le32(0x2000A004)});
  struct Case {
    int format;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {3, {overlapping("0x1004")}},
      {4, {overlapping("0x1004")}},  // offsets 4, 0, 4
      {5, {overlapping("0x1004")}},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = image_with_data(section_data({{0, blocks}})).build();
    PE pe(bytes);
    const size_t before = pe.warnings.size();
    EXPECT_TRUE(pe.parse_relocations(kDataRva, 16, c.format)) << c.format;
    EXPECT_EQ(warnings_since(pe, before), c.warnings) << c.format;
  }
}

TEST(PeRelocations, AliasedSectionsStopTheWalkAtTheFileSize) {
  // 64 sections map the same 0x200 bytes: 64 empty blocks of 8 bytes each, so
  // 4096 blocks lie between RVA 0x1000 and 0x9000, and the block at 0x9000
  // could not be read. The file holds 0xE00 bytes, room for 0xE00 / 8 = 448
  // blocks: the walk stops after 449 of them, long before that warning.
  std::vector<uint8_t> raw;
  for (int i = 0; i < 64; ++i) append(raw, relocation_block(0x1000, {}));
  const std::vector<uint8_t> bytes = aliased_sections_image(64, raw, false)
                                         .directory(5, kAliasedBase, 64 * kAliasedSpan + 8)
                                         .build();
  ASSERT_EQ(bytes.size(), 0xE00u);
  PE pe(bytes);
  EXPECT_TRUE(pe.has_relocations);
  EXPECT_EQ(warnings_without(pe), std::vector<std::string>());
}

}  // namespace
}  // namespace av::test
