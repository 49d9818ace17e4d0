// Debug and TLS directories. Images come from `image_with_data`: the section
// data starts at RVA 0x2000 = file offset 0x400 (1024) and the file ends at
// 0x800 (2048), where the section's raw data ends (RVA 0x2400).

#include <gtest/gtest.h>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_builder.hpp"

namespace av::test {
namespace {

using ember::PE;

/// One 28-byte debug directory entry.
std::vector<uint8_t> debug_entry(uint32_t type, uint32_t size_of_data,
                                 uint32_t pointer_to_raw_data) {
  std::vector<uint8_t> out = le32(0);  // Characteristics
  append(out, le32(0));                // TimeDateStamp
  append(out, le32(0));                // MajorVersion, MinorVersion
  append(out, le32(type));
  append(out, le32(size_of_data));
  append(out, le32(0));  // AddressOfRawData
  append(out, le32(pointer_to_raw_data));
  return out;
}

/// `text` followed by NUL bytes up to `size`.
std::vector<uint8_t> padded(const std::string& text, size_t size) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.resize(size, 0);
  return out;
}

// Payloads at section offset 0x100 lie at file offset 0x500 (1280); those at
// 0x3C4 at file offset 0x7C4 (1988), 60 bytes before the end of the file.
constexpr uint32_t kPayload = 0x500;
constexpr uint32_t kNearEnd = 0x7C4;
constexpr size_t kNearEndInData = 0x3C4;

TEST(PeDebug, CodeViewMiscAndExtendedRecords) {
  struct Case {
    const char* what;
    std::vector<uint8_t> entries;
    std::vector<uint8_t> payload;
    size_t payload_at;
    std::vector<std::string> warnings;
  };
  std::vector<uint8_t> misc_unicode_1 = padded("", 12);
  misc_unicode_1[8] = 1;
  std::vector<uint8_t> misc_unicode_2 = padded("", 12);
  misc_unicode_2[8] = 2;
  const std::vector<Case> cases = {
      {"RSDS of 24 bytes", debug_entry(2, 24, kPayload), padded("RSDS", 24), 0x100, {}},
      {"RSDS with SizeOfData 20 needs 24",
       debug_entry(2, 20, kPayload),
       padded("RSDS", 24),
       0x100,
       {corrupt_header("CV_INFO_PDB70", 1280)}},
      {"RSDS with SizeOfData 23 needs 24",
       debug_entry(2, 23, kPayload),
       padded("RSDS", 24),
       0x100,
       {corrupt_header("CV_INFO_PDB70", 1280)}},
      {"RSDS cut by the end of the file",
       debug_entry(2, 100, kNearEnd),
       padded("RSDS", 60),
       kNearEndInData,
       {corrupt_header("CV_INFO_PDB70", 1988)}},
      {"NB10 of 16 bytes", debug_entry(2, 16, kPayload), padded("NB10", 16), 0x100, {}},
      {"NB10 with SizeOfData 15 needs 16",
       debug_entry(2, 15, kPayload),
       padded("NB10", 16),
       0x100,
       {corrupt_header("CV_INFO_PDB20", 1280)}},
      {"another CodeView signature", debug_entry(2, 8, kPayload), padded("XXXX", 8), 0x100, {}},
      {"CodeView data below 4 bytes", debug_entry(2, 3, kPayload), padded("RSDS", 24), 0x100, {}},
      {"MISC of 12 bytes", debug_entry(4, 12, kPayload), padded("", 12), 0x100, {}},
      {"MISC below 12 bytes warns once",
       debug_entry(4, 8, kPayload),
       {},
       0x100,
       {corrupt_header("IMAGE_DEBUG_MISC", 1280)}},
      {"ASCII or Unicode MISC measured by SizeOfData",
       debug_entry(4, 0x200, kNearEnd),
       misc_unicode_1,
       kNearEndInData,
       {corrupt_header("IMAGE_DEBUG_MISC", 1988)}},
      {"MISC with Unicode byte 2 is not measured again",
       debug_entry(4, 0x200, kNearEnd),
       misc_unicode_2,
       kNearEndInData,
       {}},
      {"extended DLL characteristics of 4 bytes", debug_entry(20, 4, kPayload), {}, 0x100, {}},
      {"other types are skipped", debug_entry(9, 0x1000, 0x7FF), {}, 0x100, {}},
      {"entries warn in their order",
       [] {
         std::vector<uint8_t> e = debug_entry(2, 20, kPayload);
         append(e, debug_entry(4, 8, 0x600));
         return e;
       }(),
       padded("RSDS", 24),
       0x100,
       {corrupt_header("CV_INFO_PDB70", 1280), corrupt_header("IMAGE_DEBUG_MISC", 1536)}},
  };
  for (const Case& c : cases) {
    PeBuilder b = image_with_data(section_data({{0, c.entries}, {c.payload_at, c.payload}}));
    b.directory(6, kDataRva, static_cast<uint32_t>(c.entries.size()));
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(warnings_without(pe), c.warnings) << c.what;
  }
}

TEST(PeDebug, ShortExtendedCharacteristicsRuleTheFileOut) {
  struct Case {
    const char* what;
    std::vector<uint8_t> entries;
    uint32_t directory_size;
    std::string outcome;
  };
  std::vector<uint8_t> second_is_short = debug_entry(0, 0, 0);
  append(second_is_short, debug_entry(20, 0, kPayload));
  const std::vector<Case> cases = {
      {"3 bytes", debug_entry(20, 3, kPayload), 28, "NotPE: ExDllCharacteristics of None"},
      {"cut by the end of the file", debug_entry(20, 16, 0x7FE), 28,
       "NotPE: ExDllCharacteristics of None"},
      {"Size 27 reads no entry", debug_entry(20, 0, kPayload), 27, "parsed"},
      {"Size 55 reads one entry", second_is_short, 55, "parsed"},
      {"Size 56 reads two entries", second_is_short, 56, "NotPE: ExDllCharacteristics of None"},
  };
  for (const Case& c : cases) {
    PeBuilder b = image_with_data(section_data({{0, c.entries}}));
    b.directory(6, kDataRva, c.directory_size);
    EXPECT_EQ(parse_outcome(b.build()), c.outcome) << c.what;
  }
}

TEST(PeDebug, UnreadableAndShortEntries) {
  struct Case {
    const char* what;
    std::vector<uint8_t> entry;
    size_t at;  // of `entry` in the section data
    uint32_t rva;
    uint32_t size;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      // At section offset 0x3F0 only 16 bytes of raw data remain.
      {"entry cut short", {}, 0x3F0, 0x23F0, 28, {corrupt_header("IMAGE_DEBUG_DIRECTORY", 2032)}},
      // RVA 0x7E4 lies in no section: the file's last 28 bytes are read from
      // offset 0x7E4; the second entry, at 0x800, lies beyond the file and the
      // warning names the directory's RVA. The third is never tried.
      {"second of three beyond the file",
       debug_entry(0, 0, 0),
       0x3E4,
       0x7E4,
       84,
       {"Invalid debug information. Can't read data at RVA: 0x7e4"}},
  };
  for (const Case& c : cases) {
    PeBuilder b = image_with_data(section_data({{c.at, c.entry}}));
    b.directory(6, c.rva, c.size);
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(warnings_without(pe), c.warnings) << c.what;
    EXPECT_FALSE(pe.parse_debug(c.rva, c.size)) << c.what;
  }
}

TEST(PeTls, DirectoryLengthByLayout) {
  struct Case {
    bool pe32_plus;
    uint32_t rva;
    std::vector<std::string> warnings;
  };
  // The raw data ends at RVA 0x2400 (file offset 0x800).
  const std::vector<Case> cases = {
      {true, 0x23D8, {}},  // 40 bytes
      {true, 0x23D9, {corrupt_header("IMAGE_TLS_DIRECTORY", 2009)}},
      {false, 0x23D9, {}},  // 39 bytes are more than 24
      {false, 0x23E8, {}},  // 24 bytes
      {false, 0x23E9, {corrupt_header("IMAGE_TLS_DIRECTORY", 2025)}},
      {false, 0x9000, {"Invalid TLS information. Can't read data at RVA: 0x9000"}},
  };
  for (const Case& c : cases) {
    PeBuilder b = image_with_data(std::vector<uint8_t>(0x400, 0x11), c.pe32_plus);
    b.directory(9, c.rva, 24);
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(warnings_without(pe), c.warnings) << c.pe32_plus << " " << c.rva;
    EXPECT_EQ(pe.parse_tls(c.rva, 24), c.warnings.empty()) << c.pe32_plus << " " << c.rva;
  }
}

}  // namespace
}  // namespace av::test
