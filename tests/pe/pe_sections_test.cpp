/*
 * Builds small PE images field by field with PeBuilder, parses them with PE, and compares the
 * resulting section list, address mapping and warnings with exact values. The first tests cover
 * the walk over the section table: where it stops, which headers it keeps and how the list is
 * ordered. The later ones cover name decoding, alignment rounding and the RVA range a section
 * covers. Fields on the builder must be set before build(), because the parser sees just the bytes
 * that build() returns. Many warning lists are compared whole, so an additional or repeated
 * warning fails a test as surely as a lost one.
 */
#include <gtest/gtest.h>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_builder.hpp"

namespace av::test {
namespace {

using ember::PE;

// With the builder's defaults the section table starts at 0x98 + 224 = 376.
constexpr size_t kSectionTable = 376;

/// A section with a header only: no raw data in the file.
PeSection& header_only(PeBuilder& b, const std::string& name, uint32_t va,
                       uint32_t flags = 0x40000040) {
  PeSection& s = b.add_section(name, va, {}, flags);
  // These overwrite what add_section filled in, so they must follow it. The returned reference
  // lets a caller change single fields of the header afterwards.
  s.size_of_raw_data = 0;
  s.pointer_to_raw_data = 0;
  // With no raw data, this size alone gives the section its range: a header at 0x2000 covers RVAs
  // up to 0x20FF, which the clipping test relies on.
  s.virtual_size = 0x100;
  return s;
}

TEST(PeSections, WalkEndsAtAMissingOrEmptyHeader) {
  {
    PeBuilder b;
    header_only(b, ".a", 0x1000);
    header_only(b, ".b", 0x2000);
    b.number_of_sections = 3;
    // Two headers of 40 bytes fill the 80 bytes kept, so the third announced header would start
    // exactly at the end of the file. That ends the walk with a warning and keeps the first two
    // sections.
    b.truncate_to = kSectionTable + 80;
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(pe.sections.size(), 2u);
    EXPECT_EQ(warning_count(pe,
                            "Invalid section 2. No data in the file (is this brislow's "
                            "virtsectblXP?)."),
              1u);
  }
  {
    PeBuilder b;
    header_only(b, ".a", 0x1000);
    b.number_of_sections = 3;  // the next 40 bytes of the header area are NUL
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(pe.sections.size(), 1u);
    EXPECT_EQ(warning_count(pe, "Invalid section 1. Contents are null-bytes."), 1u);
  }
  {
    PeBuilder b;
    for (uint32_t va : {0x1000u, 0x2000u, 0x3000u}) header_only(b, ".s", va);
    // Ten bytes of the third header remain. Unlike a header that is missing entirely, a partial
    // one makes the whole parse fail, so no section list results.
    b.truncate_to = kSectionTable + 80 + 10;
    EXPECT_EQ(parse_outcome(b.build()),
              "PEFormatError: Data length less than expected header length.");
  }
}

TEST(PeSections, ThreeWarningsDropTheSectionAndEndTheWalk) {
  PeBuilder b;
  header_only(b, ".ok", 0x1000);
  PeSection& bad = header_only(b, ".bad", 0x2000);
  // Each of the three fields set here earns one warning: the raw size exceeds the file, 0x20000000
  // is 512 MiB against a limit of 256 MiB, and the pointer is misaligned. The third warning brings
  // the abort message, which drops .bad and leaves .later unread.
  bad.size_of_raw_data = 0xFFFF0000;
  bad.pointer_to_raw_data = 0x10;  // rounds to 0: inside the file, but not a multiple of 0x200
  bad.virtual_size = 0x20000000;
  header_only(b, ".later", 0x3000);
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  ASSERT_EQ(pe.sections.size(), 1u);
  EXPECT_EQ(pe.sections[0].name_str(), ".ok");
  EXPECT_EQ(warnings_without(pe, "Byte 0x"),
            (std::vector<std::string>{
                "Error parsing section 1. SizeOfRawData is larger than file.",
                "Suspicious value found parsing section 1. VirtualSize is extremely large > "
                "256MiB.",
                "Error parsing section 1. PointerToRawData should normally be a multiple of "
                "FileAlignment, this might imply the file is trying to confuse tools which parse "
                "this incorrectly.",
                "Too many warnings parsing section. Aborting."}));
}

TEST(PeSections, VirtualAddressBeyondTheLimitWarns) {
  PeBuilder b;
  header_only(b, ".far", 0x10001000);
  // The entry point moves along with the only section, so that it still lies inside it. A single
  // warning is not enough to drop the section, as the size check below shows.
  b.address_of_entry_point = 0x10001000;
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  EXPECT_EQ(warnings_without(pe),
            (std::vector<std::string>{"Suspicious value found parsing section 0. VirtualAddress "
                                      "is beyond 0x10000000."}));
  EXPECT_EQ(pe.sections.size(), 1u);
}

TEST(PeSections, SortedByVirtualAddressWarningsKeepFilePositions) {
  PeBuilder b;
  for (uint32_t va : {0x3000u, 0x1000u, 0x2000u}) header_only(b, ".s", va, 0xE0000020);
  b.address_of_entry_point = 0x1000;
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  const std::string tail =
      ". Both IMAGE_SCN_MEM_WRITE and IMAGE_SCN_MEM_EXECUTE are set. This might indicate a packed "
      "executable.";
  EXPECT_EQ(warnings_without(pe),
            (std::vector<std::string>{"Suspicious flags set for section 0" + tail,
                                      "Suspicious flags set for section 1" + tail,
                                      "Suspicious flags set for section 2" + tail}));
  ASSERT_EQ(pe.sections.size(), 3u);
  const int64_t header = kSectionTable;
  // Columns are VirtualAddress, header offset, whether a next section exists, and its address.
  // Headers lie in the file as 0x3000, 0x1000, 0x2000, so the section at 0x1000 keeps offset 376 +
  // 40 = 416. The next address follows the sorted order instead, and the last section has none,
  // given as 0.
  const std::vector<std::tuple<uint32_t, int64_t, bool, int64_t>> expected = {
      {0x1000, header + 40, true, 0x2000},
      {0x2000, header + 80, true, 0x3000},
      {0x3000, header, false, 0}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& [va, offset, has_next, next_va] = expected[i];
    EXPECT_EQ(pe.sections[i].VirtualAddress, va);
    EXPECT_EQ(pe.sections[i].file_offset, offset);
    EXPECT_EQ(pe.sections[i].has_next_section, has_next);
    EXPECT_EQ(pe.sections[i].next_section_virtual_address, next_va);
  }
}

TEST(PeSections, AtMost2048SectionsAreRead) {
  // 2048 is the last count that passes silently. With 2049 the first 2048 sections are still kept
  // and one warning is given.
  for (const uint16_t count : {uint16_t{2048}, uint16_t{2049}}) {
    PeBuilder b;
    for (uint32_t i = 0; i < count; ++i) header_only(b, ".s", 0x1000 * (i + 1));
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(pe.sections.size(), 2048u) << count;
    EXPECT_EQ(warning_count(pe, "Too many sections 2049 (>=2048)"), count == 2049 ? 1u : 0u);
  }
}

TEST(PeSections, NamesAreStrippedDecodedAndLowered) {
  // Names with NULs need an explicit length, since a plain literal would end at the first NUL.
  // Lowering touches ASCII letters only: the bytes C3 89, a capital letter, come back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(".TEXT\0\0\0", 8), ".text"},
      {std::string("\0\0.rsrc\0", 8), ".rsrc"},
      {std::string(8, '\0'), ""},
      {std::string("\xFF"
                   "A",
                   2),
       "a"},
      {std::string("A\0B", 3), std::string("a\0b", 3)},  // inner NUL stays
      {"\xC3\xA9t\xC3\x89", "\xC3\xA9t\xC3\x89"},        // two-byte sequences are kept as they are
      {"\xC3", ""},                                      // sequence cut by the end
      {"\xC0\xAF"
       "x",
       "x"},                                     // overlong lead bytes are dropped
      {"\xE0\x80\x80y", "y"},                    // below 0x800
      {"\xED\xA0\x80z", "z"},                    // surrogate
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},          // the euro sign
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // four bytes
      {"\xF4\x90\x80\x80", ""},                  // above 0x10FFFF: all four dropped
      {"\xF8Q", "q"},
  };
  for (const auto& [raw, expected] : cases) {
    ember::Section s;
    // The copy has no bounds check, so no raw name in the table may exceed the 8 bytes of Name.
    std::copy(raw.begin(), raw.end(), s.Name.begin());
    EXPECT_EQ(s.name_str(), expected) << raw;
  }
}

TEST(PeSections, AlignmentWarningsAreGivenOnce) {
  struct Case {
    const char* what;
    uint32_t section_alignment;
    uint32_t file_alignment;
    uint32_t pointer_to_raw_data;
    std::vector<std::string> expected;
    int64_t va_adjusted_of_0x1300;
    int64_t offset_of_0x1300;
  };
  // SectionAlignment below 0x1000 gives way to FileAlignment when addresses are rounded: with
  // 0x800 and 0x200, 0x1300 becomes 0x1200, whereas rounding by 0x800 would give 0x1000. RVA
  // 0x1300 lies 0x300 into the first section, hence the offset is its rounded file pointer plus
  // 0x300.
  const std::vector<Case> cases = {
      {"FileAlignment 0x300",
       0x1000,
       0x300,
       0x600,
       {"If FileAlignment > 0x200 it should be a power of 2. Value: 300"},
       0x1000,
       0x600 + 0x300},
      // 0x300 rounds down to 0x200 whatever FileAlignment says.
      {"FileAlignment 0x100", 0x1000, 0x100, 0x300, {}, 0x1000, 0x200 + 0x300},
      {"SectionAlignment 0x800",
       0x800,
       0x200,
       0x400,
       {"If SectionAlignment(0x800) < 0x1000 it should equal FileAlignment(0x200)"},
       0x1200,
       0x400 + 0x300},
      {"both 0x200", 0x200, 0x200, 0x400, {}, 0x1200, 0x400 + 0x300},
  };
  for (const Case& c : cases) {
    PeBuilder b;
    b.section_alignment = c.section_alignment;
    b.file_alignment = c.file_alignment;
    // Three sections give the parser several chances to repeat an alignment warning.
    for (uint32_t i = 0; i < 3; ++i) {
      PeSection& s = b.add_section(".s", 0x1000 + 0x1000 * i, std::vector<uint8_t>(0x600, 0x90));
      s.pointer_to_raw_data = c.pointer_to_raw_data + 0x600 * i;
      s.size_of_raw_data = 0x600;
    }
    b.address_of_entry_point = 0x1000;
    b.size_of_headers = 0x400;
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(pe.va_adjusted(pe.sections[0]), 0x1000) << c.what;
    EXPECT_EQ(pe.adjust_SectionAlignment(0x1300), c.va_adjusted_of_0x1300) << c.what;
    EXPECT_EQ(pe.get_offset_from_rva(0x1300), c.offset_of_0x1300) << c.what;
    // File pointers round down to 0x200 under each FileAlignment in the table, even 0x300, which
    // would otherwise give 0x300 here.
    EXPECT_EQ(pe.adjust_PointerToRawData(0x3FF), 0x200) << c.what;
    // This check comes last so that it also catches a warning repeated by the calls above.
    EXPECT_EQ(warnings_without(pe), c.expected) << c.what;
  }
}

TEST(PeSections, RawDataEqualToTheAddressIsNotRoundedUnderSmallAlignment) {
  PeBuilder b;
  b.section_alignment = 0x200;
  b.file_alignment = 0x200;
  PeSection& s = b.add_section(".s", 0x1300, std::vector<uint8_t>(0x200, 0x90));
  // File pointer and VirtualAddress are both 0x1300, so the pointer stays as it is while the
  // address rounds down to 0x1200. The offset is then 0x1300 - 0x1200 + 0x1300 = 0x1400.
  s.pointer_to_raw_data = 0x1300;
  b.address_of_entry_point = 0x1300;
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  EXPECT_EQ(pe.prd_adjusted(pe.sections[0]), 0x1300);
  EXPECT_EQ(pe.va_adjusted(pe.sections[0]), 0x1200);
  EXPECT_EQ(pe.get_offset_from_rva(0x1300), 0x1400);
}

TEST(PeSections, MappedSizeDependsOnWhetherTheRawDataFits) {
  for (const bool fits : {true, false}) {
    PeBuilder b;
    PeSection& s = b.add_section(".s", 0x1000, std::vector<uint8_t>(0x400, 0x90));
    s.virtual_size = 0x100;
    s.pointer_to_raw_data = 0x400;
    // The file ends at 0x7FF, one byte short of the raw data's end at 0x800. The section then
    // covers just its VirtualSize of 0x100, up to 0x10FF; when the data fits, it covers all 0x400
    // raw bytes, up to 0x13FF.
    if (!fits) b.truncate_to = 0x400 + 0x3FF;  // the raw data starts at 0x400
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    const ember::Section& section = pe.sections.at(0);
    EXPECT_TRUE(pe.contains_rva(section, 0x10FF)) << fits;
    EXPECT_EQ(pe.contains_rva(section, 0x1100), fits);
    EXPECT_EQ(pe.contains_rva(section, 0x13FF), fits);
    EXPECT_FALSE(pe.contains_rva(section, 0x1400));
    EXPECT_FALSE(pe.contains_rva(section, 0xFFF));
  }
}

TEST(PeSections, RangeIsClippedAtAHigherNextSection) {
  PeBuilder b;
  // Unclipped, .a would reach 0x3FFF; the start of .b cuts it off at 0x2000. Clipping needs a
  // strictly higher address, otherwise .b would shrink to nothing against .c.
  header_only(b, ".a", 0x1000).virtual_size = 0x3000;
  header_only(b, ".b", 0x2000);
  header_only(b, ".c", 0x2000);  // same address as .b: .b is not clipped
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  EXPECT_TRUE(pe.contains_rva(pe.sections[0], 0x1FFF));
  EXPECT_FALSE(pe.contains_rva(pe.sections[0], 0x2000));
  EXPECT_TRUE(pe.contains_rva(pe.sections[1], 0x20FF));
  EXPECT_TRUE(pe.contains_rva(pe.sections[2], 0x20FF));
}

}  // namespace
}  // namespace av::test
