#include "features/warning_templates.hpp"

#include "features/feature_vector.hpp"
#include "pe/pe.hpp"
#include "support/pe_builder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ember {
namespace {

// Warning texts as the PE parser words them, with the row each must choose
// (worked out by hand from the template list).
TEST(WarningTemplates, ChoosesOneTemplatePerWarning) {
  struct Case {
    std::string warning;
    std::optional<size_t> row;
  };
  const Case cases[] = {
      {"AddressOfEntryPoint lies outside the sections' boundaries. AddressOfEntryPoint: 0x0", 0},
      {"Byte 0x00 makes up 60.0098% of the file's contents. This may indicate truncation / "
       "malformation.",
       2},
      {"Corrupt header \"IMAGE_NT_HEADERS\" at file offset 64. Exception: Data length less than "
       "expected header length.",
       3},
      {"Damaged Import Table information. ILT and/or IAT appear to be broken. OriginalFirstThunk: "
       "0x0 FirstThunk: 0x0",
       4},
      {"Error, too many imported symbols 8193 (>8192)", 6},
      {"Error parsing export directory at RVA: 0x3000", 8},
      // Rows 11 and 12 both fit; the longer prefix wins.
      {"Error parsing the Delay import directory at RVA: 0x2000", 12},
      {"Error parsing the Delay import directory. Invalid import data at RVA: 0x2000 (Invalid "
       "entries, aborting parsing.)",
       11},
      {"Error parsing the import directory at RVA: 0x1000", 13},
      {"Error parsing the import directory. Invalid Import data at RVA: 0x1014 (Invalid entries, "
       "aborting parsing.)",
       14},
      {"Error parsing the import table. Entries go beyond bounds.", 15},
      {"Error parsing the import table. AddressOfData overlaps with THUNK_DATA for THUNK at RVA "
       "0x10",
       16},
      {"Error parsing the import table. Invalid data at RVA: 0x10", 17},
      {"Excessive number of imports 8193 (>8192)", 31},
      {"Failed to process directory \"IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT\": "
       "IMAGE_BOUND_FORWARDER_REF cannot be read",
       36},
      {"If SectionAlignment(0x800) < 0x1000 it should equal FileAlignment(0x200)", 38},
      {"If FileAlignment > 0x200 it should be a power of 2. Value: 300", 39},
      {"Imported symbols contain entries typical of packed executables.", 40},
      {"Invalid type 0x0107 in Optional Header.", 54},
      {"Possibly corrupt file. AddressOfEntryPoint lies outside the file. AddressOfEntryPoint: "
       "0x5000",
       58},
      {"Rich Header is malformed", 61},
      {"Rich Header is not in Microsoft format, possibly malformed", 62},
      {"RVA AddressOfNames in the export directory points to an invalid address: 3000", 64},
      {"RVA of IMAGE_BOUND_IMPORT_DESCRIPTOR points to an invalid address: 1234", 65},
      {"SizeOfHeaders is smaller than AddressOfEntryPoint: this file cannot run under Windows 8.",
       66},
      {"Suspicious flags set for section 0. Both IMAGE_SCN_MEM_WRITE and IMAGE_SCN_MEM_EXECUTE are "
       "set. This might indicate a packed executable.",
       67},
      {"Suspicious NumberOfRvaAndSizes in the Optional Header. Normal values are never larger than "
       "0x10, the value is: 0x11",
       68},
      // Templates 82 and 83 lack the final full stop of these warnings, so the
      // prefix of row 69 decides.
      {"Suspicious value found parsing section 3. VirtualSize is extremely large > 256MiB.", 69},
      {"Suspicious value found parsing section 3. VirtualAddress is beyond 0x10000000.", 69},
      {"The Bound Imports directory exists but can't be parsed.", 70},
      {"Too many warnings parsing section. Aborting.", 71},
      {"Too many errors parsing the import directory. Invalid import data at RVA: 0x1078", 73},
      {"Too many sections 4096 (>=2048)", 74},
      {"Invalid section 0. Contents are null-bytes.", 77},
      {"Invalid section 2. No data in the file (is this brislow's virtsectblXP?).", 78},
      {"Error parsing section 1. PointerToRawData points beyond the end of the file.", 79},
      {"Error parsing section 0. PointerToRawData should normally be a multiple of FileAlignment, "
       "this might imply the file is trying to confuse tools which parse this incorrectly.",
       80},
      {"Error parsing section 1. SizeOfRawData is larger than file.", 81},
      {"Export directory contains more than 8192 symbol entries. Assuming corrupt.", 84},
      // Rows 85 and 86 both fit; the longer suffix wins.
      {"Export directory contains more than 8192 ordinal entries. Assuming corrupt.", 85},
      // The suffix pass decides alone, although prefix row 32 fits as well.
      {"Export directory contains more than 10 repeated entries (Foo, 0x1000). Assuming corrupt.",
       86},
      {"Export directory contains more than 120 repeated ordinal entries (0x1000). Assuming "
       "corrupt.",
       86},
      {"Something the templates never heard of", std::nullopt},
      {"", std::nullopt},
      {"Rich Header", std::nullopt},  // shorter than the prefix
  };
  for (const Case& c : cases) EXPECT_EQ(choose_warning_template(c.warning), c.row) << c.warning;
}

TEST(WarningTemplates, GroupCountsEachTemplateOnce) {
  const std::vector<std::string> warnings = {
      "Too many sections 4096 (>=2048)",
      "Rich Header is malformed",
      "Too many sections 4096 (>=2048)",  // repeated text
      "Export directory contains more than 10 repeated entries (A, 0x1). Assuming corrupt.",
      "Export directory contains more than 10 repeated entries (B, 0x2). Assuming corrupt.",
      "Nothing fits this one",
  };
  std::vector<float> out = {-1.0f};
  append_warning_features(out, warnings);
  ASSERT_EQ(out.size(), 1u + 88u);
  for (size_t row = 0; row < kWarningTemplateCount; ++row) {
    const bool chosen = row == 61 || row == 74 || row == 86;
    EXPECT_EQ(out[1 + row], chosen ? 1.0f : 0.0f) << "row " << row;
  }
  EXPECT_EQ(out[1 + 87], 3.0f);

  std::vector<float> none;
  append_warning_features(none, {});
  EXPECT_EQ(none, std::vector<float>(88, 0.0f));
}

// A file that warns once per relocation block, each time at another address:
// past its exact part the parser keeps only warnings of a template not yet
// present, and the warnings group must come out exactly as from every text.
TEST(WarningTemplates, ClassifiedWarningListGivesTheSameGroup) {
  constexpr uint32_t kBlocks = 15'000;
  std::vector<uint8_t> relocations;
  for (uint32_t i = 0; i < kBlocks; ++i) {
    // Each block repeats its only entry: "Overlapping offsets ... at RVA: <address>".
    av::test::append(relocations, av::test::le32(i * 0x1000));
    av::test::append(relocations, av::test::le32(12));
    av::test::append(relocations, av::test::le16(0x3010));
    av::test::append(relocations, av::test::le16(0x3010));
  }
  // The last block lies outside the image: another template, met past the exact part.
  av::test::append(relocations, av::test::le32(0x30000000));
  av::test::append(relocations, av::test::le32(12));
  av::test::PeBuilder builder;
  builder.size_of_image = 0x20000000;
  const uint32_t rva = 0x1000;
  builder.add_section(".reloc", rva, relocations, 0x42000040);
  builder.directory(5, rva, static_cast<uint32_t>(relocations.size()));
  const std::vector<uint8_t> image = builder.build();

  const PE every_text(image);
  ASSERT_GT(every_text.warnings.size(), WarningList::kExactWarnings);
  std::vector<float> expected;
  append_warning_features(expected, every_text.warnings.texts());

  const PE classified(image, {.classify_warnings = &warning_template_class});
  EXPECT_LE(classified.warnings.size(), WarningList::kExactWarnings + kWarningTemplateCount);
  EXPECT_EQ(classified.warnings.back(),
            "Invalid relocation information. VirtualAddress outside of Image: 0x30000000");

  const std::vector<float> features = extract_features(image, nullptr);
  const std::vector<float> group(features.begin() + feature_offset::kWarnings, features.end());
  EXPECT_EQ(group, expected);
  // Both relocation templates are set, the later one only through the class rule.
  const std::string outside = classified.warnings.back();
  const std::string overlapping = every_text.warnings[WarningList::kExactWarnings + 5];
  for (const std::string& warning : {outside, overlapping}) {
    const std::optional<size_t> row = choose_warning_template(warning);
    ASSERT_TRUE(row.has_value()) << warning;
    EXPECT_EQ(group[*row], 1.0f) << warning;
  }
}

}  // namespace
}  // namespace ember
