/*
 * Builds small PE images in memory and compares what a parsed PE answers for RVAs, file offsets
 * and slices with byte ranges and offsets worked out by hand. Most tests take their bytes from one
 * fixed layout and cut the expected result from the same buffer, so an answer must match both
 * place and length. The overlap tests build their own section tables, because the RVA lookup
 * remembers its last hit and its answer can depend on the calls before it.
 */
#include <gtest/gtest.h>

#include <random>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_builder.hpp"

namespace av::test {
namespace {

using ember::PE;

// Layout of `image()`: header copy [0, 0x400); .text at RVA 0x1000 (file 0x400,
// 0x200 raw bytes, VirtualSize 0x180); .data at RVA 0x2000 (file 0x600, 0x200
// raw bytes of 0xDD, VirtualSize 0x1000, "hello" at RVA 0x2010); overlay of
// 0x100 bytes of 0xEE at 0x800; file size 0x900.
uint8_t text_byte(size_t i) { return static_cast<uint8_t>(i * 7 + 1); }

// The raw offsets are set by hand because the tests hard-code them. VirtualSize 0x180 is
// deliberately smaller than the 0x200 raw bytes of .text, and that of .data is larger than its raw
// bytes, so both kinds of mismatch are covered. Without the overlay the file ends at 0x800.
std::vector<uint8_t> image(bool with_overlay = true) {
  PeBuilder b;
  std::vector<uint8_t> text(0x200);
  for (size_t i = 0; i < text.size(); ++i) text[i] = text_byte(i);
  PeSection& t = b.add_section(".text", 0x1000, text);
  t.pointer_to_raw_data = 0x400;
  t.virtual_size = 0x180;
  PeSection& d = b.add_section(".data", 0x2000, std::vector<uint8_t>(0x200, 0xDD), 0xC0000040);
  d.pointer_to_raw_data = 0x600;
  d.virtual_size = 0x1000;
  b.at_rva(0x2010, cstr("hello"));
  b.size_of_headers = 0x400;
  if (with_overlay) b.overlay = std::vector<uint8_t>(0x100, 0xEE);
  return b.build();
}

// The end is exclusive, and both bounds must lie within `bytes` with begin <= end. Equal bounds
// such as 0, 0 give the empty vector that stands for "no data".
std::vector<uint8_t> file_range(const std::vector<uint8_t>& bytes, size_t begin, size_t end) {
  return std::vector<uint8_t>(bytes.begin() + static_cast<long>(begin),
                              bytes.begin() + static_cast<long>(end));
}

TEST(PeAddress, GetDataFollowsSectionsHeaderCopyAndFile) {
  const std::vector<uint8_t> bytes = image();
  ASSERT_EQ(bytes.size(), 0x900u);
  PE pe(bytes);
  ASSERT_EQ(pe.header.size(), 0x400u);
  struct Case {
    const char* what;
    int64_t rva;
    std::optional<int64_t> length;
    size_t begin, end;  // expected file range
  };
  // A section answers first, up to the end of its raw data even past VirtualSize; then the header
  // copy, then the plain file. A negative sum of rva and length counts from the end of the buffer:
  // 0x10 - 0x3E0 = -0x3D0, and 0x400 - 0x3D0 = 0x30. In the file, 0x880 - 0x890 = -0x10 gives
  // 0x8F0. With -0x500 the end is still negative after that, so nothing is returned.
  const std::vector<Case> cases = {
      {"inside .text", 0x1010, 4, 0x410, 0x414},
      {"whole .text raw data", 0x1000, {}, 0x400, 0x600},
      {"cut at the end of the raw data", 0x11F0, 0x100, 0x5F0, 0x600},
      {"inside .data", 0x2100, 0x10, 0x700, 0x710},
      {"mapped but beyond the raw data", 0x2300, 0x10, 0, 0},
      {"header copy", 0x10, 4, 0x10, 0x14},
      {"header copy without length", 0x3F0, {}, 0x3F0, 0x400},
      {"header copy cut at its end", 0x3F0, 0x100, 0x3F0, 0x400},
      {"header copy, end counted from its end", 0x10, -0x3E0, 0x10, 0x30},
      {"header copy, end before its start", 0x10, -0x500, 0, 0},
      {"file outside sections", 0x880, 0x10, 0x880, 0x890},
      {"file outside sections without length", 0x880, {}, 0x880, 0x900},
      {"file, end before start", 0x880, -0x10, 0, 0},
      {"file, end counted from the end", 0x880, -0x890, 0x880, 0x8F0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pe.get_data(c.rva, c.length), file_range(bytes, c.begin, c.end)) << c.what;
  }
  // 0x900 is the first offset past the file and 0x5000 lies far beyond it. No section holds
  // either, so get_data throws while data_view reports the same failure as an empty optional.
  for (const int64_t rva : {0x900, 0x5000}) {
    try {
      pe.get_data(rva, 4);
      ADD_FAILURE() << "no error at " << rva;
    } catch (const ember::PEFormatError& e) {
      EXPECT_STREQ(e.what(), "data at RVA can't be fetched. Corrupt header?");
    }
    EXPECT_FALSE(pe.data_view(rva, 4).has_value());
  }
}

TEST(PeAddress, OffsetsStringsAndDwords) {
  const std::vector<uint8_t> bytes = image();
  PE pe(bytes);
  EXPECT_EQ(pe.get_offset_from_rva(0x1010), 0x410);
  // The offset is pure arithmetic on the section's start: 0xBFF is returned although the file ends
  // at 0x900, so a caller can't take the result as readable.
  EXPECT_EQ(pe.get_offset_from_rva(0x2FFF), 0x600 + 0xFFF);  // mapped beyond the raw data
  EXPECT_EQ(pe.get_offset_from_rva(0x880), 0x880);
  try {
    pe.get_offset_from_rva(0x5000);
    ADD_FAILURE() << "no error";
  } catch (const ember::PEFormatError& e) {
    EXPECT_STREQ(e.what(), "data at RVA 0x5000 can't be fetched");
  }

  EXPECT_EQ(pe.get_string_at_rva(0x2010, 512), "hello");
  EXPECT_EQ(pe.get_string_at_rva(0x2010, 3), "hel");
  // A missing RVA gives no string, while an RVA that can't be read gives an empty one. At 0x8FE
  // the file ends before any NUL, and the two remaining bytes are the string.
  EXPECT_EQ(pe.get_string_at_rva(std::nullopt, 512), std::nullopt);
  EXPECT_EQ(pe.get_string_at_rva(0x9000, 512), "");
  EXPECT_EQ(pe.get_string_at_rva(0x8FE, 512), "\xEE\xEE");

  // Little-endian: the bytes 0x71, 0x78, 0x7F, 0x86 make 0x867F7871. The top byte is widened to
  // unsigned first, since 0x86 << 24 doesn't fit in a signed int.
  const uint32_t expected = text_byte(0x10) | text_byte(0x11) << 8 | text_byte(0x12) << 16 |
                            static_cast<uint32_t>(text_byte(0x13)) << 24;
  EXPECT_EQ(pe.get_dword_at_rva(0x1010), expected);
  EXPECT_EQ(pe.get_dword_at_rva(0x8FE), std::nullopt);   // two bytes left
  EXPECT_EQ(pe.get_dword_at_rva(0x9000), std::nullopt);  // beyond everything

  EXPECT_EQ(pe.section_get_data(pe.sections[0]), file_range(bytes, 0x400, 0x600));
  // The start is an RVA, not an offset into the section: 0x1100 - 0x1000 + 0x400 = 0x500.
  EXPECT_EQ(pe.section_get_data(pe.sections[0], 0x1100, 0x10), file_range(bytes, 0x500, 0x510));
  // Adding the largest int64_t to the start would overflow a signed 64-bit sum; the result must
  // still stop at the end of the raw data, before the overlay.
  EXPECT_EQ(pe.section_get_data(pe.sections[1], 0x2000, 0x7FFFFFFFFFFFFFFF),
            file_range(bytes, 0x600, 0x800));
}

TEST(PeAddress, SectionByOffsetAndOverlay) {
  const std::vector<uint8_t> bytes = image();
  PE pe(bytes);
  // Offsets are matched against raw data ranges with an exclusive end, so 0x7FF is the last byte
  // of .data, and the overlay at 0x800 and the headers at 0x100 belong to no section.
  EXPECT_EQ(pe.get_section_by_offset(0x450), &pe.sections[0]);
  EXPECT_EQ(pe.get_section_by_offset(0x7FF), &pe.sections[1]);
  EXPECT_EQ(pe.get_section_by_offset(0x800), nullptr);
  EXPECT_EQ(pe.get_section_by_offset(0x100), nullptr);
  EXPECT_TRUE(pe.contains_offset(pe.sections[1], 0x600));
  EXPECT_FALSE(pe.contains_offset(pe.sections[1], 0x5FF));
  EXPECT_EQ(pe.get_overlay_data_start_offset(), 0x800);

  const std::vector<uint8_t> plain = image(false);
  PE without(plain);
  EXPECT_EQ(without.get_overlay_data_start_offset(), std::nullopt);
}

// The section's raw data ends at 0x600. Directory 6 pushes the overlay start to 0x600 + 0x80 =
// 0x680, whereas the certificate table, directory 4, leaves it at 0x600.
TEST(PeAddress, DirectoriesCountTowardsTheOverlayExceptTheCertificateTable) {
  for (const size_t directory : {size_t{4}, size_t{6}}) {
    PeBuilder b;
    b.add_section(".text", 0x1000, std::vector<uint8_t>(0x200, 0x90)).pointer_to_raw_data = 0x400;
    b.overlay = std::vector<uint8_t>(0x100, 0xEE);  // file offsets 0x600 to 0x700
    b.directory(directory, 0x600, 0x80);
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    // Directory 6 at RVA 0x600 is read as file offset 0x600 (no section holds it).
    EXPECT_EQ(pe.get_overlay_data_start_offset(), directory == 4 ? 0x600 : 0x680) << directory;
  }
}

TEST(PeAddress, OverlappingSectionsAndTheCachedLookup) {
  PeBuilder b;
  PeSection& a = b.add_section(".a", 0x1000, {});
  a.virtual_size = 0x800;
  a.size_of_raw_data = 0;
  PeSection& c = b.add_section(".b", 0x1000, {});  // same address, so .a is not clipped
  c.virtual_size = 0x2000;
  c.size_of_raw_data = 0;
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  ASSERT_EQ(pe.sections.size(), 2u);
  const ember::Section* first = &pe.sections[0];
  const ember::Section* second = &pe.sections[1];

  EXPECT_EQ(pe.get_section_by_rva(0x1100), first);
  EXPECT_EQ(pe.get_section_by_rva(0x2000), second);  // only .b maps it
  EXPECT_EQ(pe.last_section_index, 1);
  EXPECT_EQ(pe.get_section_by_rva(0x1100), second);  // the last answer is tried first
  EXPECT_EQ(pe.get_section_by_rva(0x9000), nullptr);
  EXPECT_EQ(pe.last_section_index, 1);  // a miss leaves it
  // Clearing the remembered index brings back table order, so .a wins again for an address both
  // sections hold.
  pe.last_section_index = -1;
  EXPECT_EQ(pe.get_section_by_rva(0x1100), first);
  EXPECT_EQ(pe.last_section_index, 0);
}

// The fixed seed makes a failure repeatable. Section starts reach 0x19180 and sizes stay below
// 0x3000, so RVAs drawn below 0x1C000 hit overlaps, single sections and gaps.
TEST(PeAddress, IndexedLookupsMatchALinearScan) {
  std::mt19937 random(12345);
  PeBuilder b;
  b.section_alignment = 0x200;  // unaligned addresses round down and overlap more
  b.file_alignment = 0x200;
  for (int i = 0; i < 300; ++i) {
    PeSection& s = b.add_section(".s", 0x200 + 0x80 * (random() % 800), {});
    s.virtual_size = static_cast<uint32_t>(random() % 0x3000);
    s.size_of_raw_data = static_cast<uint32_t>(0x200 * (random() % 8));
    s.pointer_to_raw_data = static_cast<uint32_t>(0x80 * (random() % 200));
  }
  b.overlay = std::vector<uint8_t>(0x8000, 0x11);
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  ASSERT_GT(pe.sections.size(), 100u);

  // Models the remembered section beside the real one. Starting at -1 relies on the constructor
  // leaving nothing remembered, and both must see the same RVAs in the same order. A miss keeps
  // the old value.
  int32_t simulated_last = -1;
  for (int i = 0; i < 20000; ++i) {
    const int64_t rva = static_cast<int64_t>(random() % 0x1C000);
    const ember::Section* expected = nullptr;
    if (simulated_last >= 0 && pe.contains_rva(pe.sections[simulated_last], rva)) {
      expected = &pe.sections[simulated_last];
    } else {
      for (size_t k = 0; k < pe.sections.size(); ++k) {
        if (pe.contains_rva(pe.sections[k], rva)) {
          expected = &pe.sections[k];
          simulated_last = static_cast<int32_t>(k);
          break;
        }
      }
    }
    ASSERT_EQ(pe.get_section_by_rva(rva), expected) << rva;

    // Lookup by offset has no memory: the first section in table order that holds the offset is
    // the answer, whatever was asked before.
    const int64_t offset = static_cast<int64_t>(random() % 0x9000);
    const ember::Section* by_offset = nullptr;
    for (const ember::Section& s : pe.sections) {
      if (pe.contains_offset(s, offset)) {
        by_offset = &s;
        break;
      }
    }
    ASSERT_EQ(pe.get_section_by_offset(offset), by_offset) << offset;
  }
}

// The image's end wraps to 0x1000 in 64 bits. 0x10 must nevertheless stay as it is rather than
// become 0x1010, and so must the address one below ImageBase. Addresses inside the image lose
// ImageBase.
TEST(PeAddress, NormalizeImportVaDoesNotWrap) {
  PeBuilder b;
  b.pe32_plus = true;
  b.image_base = 0xFFFFFFFFFFFFF000ull;
  b.size_of_image = 0x2000;  // ImageBase + SizeOfImage passes 2^64
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  EXPECT_EQ(pe.normalize_import_va(0xFFFFFFFFFFFFF800ull), 0x800u);
  EXPECT_EQ(pe.normalize_import_va(0x10), 0x10u);
  EXPECT_EQ(pe.normalize_import_va(0xFFFFFFFFFFFFEFFFull), 0xFFFFFFFFFFFFEFFFull);

  PeBuilder c;
  c.image_base = 0x400000;
  c.size_of_image = 0x3000;
  const std::vector<uint8_t> small = c.build();
  PE pe32(small);
  EXPECT_EQ(pe32.normalize_import_va(0x401234), 0x1234u);
  // ImageBase + SizeOfImage is the first address outside the image, so it is left unchanged.
  EXPECT_EQ(pe32.normalize_import_va(0x403000), 0x403000u);
}

// Negative bounds don't count from the end here, unlike in get_data: a start of -5 becomes 0, and
// an end of -1 means the whole rest, last byte included. A reversed range or a start past the file
// gives an empty slice.
TEST(PeAddress, SlicesClampLikeTheFile) {
  const std::vector<uint8_t> bytes = image();
  PE pe(bytes);
  EXPECT_EQ(pe.slice(-5, 4), file_range(bytes, 0, 4));
  EXPECT_EQ(pe.slice(0x8F0, -1), file_range(bytes, 0x8F0, 0x900));
  EXPECT_EQ(pe.slice(0x8F0, 0x10000), file_range(bytes, 0x8F0, 0x900));
  EXPECT_TRUE(pe.slice(0x20, 0x10).empty());
  EXPECT_TRUE(pe.slice(0x1000, 0x2000).empty());
}

}  // namespace
}  // namespace av::test
