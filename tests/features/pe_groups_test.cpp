#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature_test_util.hpp"
#include "features/feature_vector.hpp"
#include "support/pe_builder.hpp"

namespace ember {
namespace {

using av::test::PeBuilder;
using test::Bins;
using test::bits_of;
using test::expect_bins;

using feature_offset::kDataDirectories;
using feature_offset::kHeader;
using feature_offset::kImports;
using feature_offset::kSections;
using feature_offset::kWarnings;

std::vector<uint8_t> repeated(std::initializer_list<uint8_t> pattern, size_t count) {
  std::vector<uint8_t> out;
  while (out.size() < count) out.insert(out.end(), pattern.begin(), pattern.end());
  out.resize(count);
  return out;
}

/// A PE32 DLL of four sections and a 64-byte overlay. Layout (the builder's
/// defaults): section table ends at 0x218, headers fill 0x400 bytes; .text at
/// 0x400, .data at 0x600, .bss (no raw data) and an unnamed section at 0x800;
/// the overlay at 0xA00; 2624 bytes in all; SizeOfImage 0x5000.
PeBuilder sample_dll() {
  PeBuilder b;
  b.time_date_stamp = 1600000000;
  b.pointer_to_symbol_table = 0x1234;
  b.number_of_symbols = 5;
  b.characteristics = 0x2102;  // DLL, 32-bit machine, executable
  b.subsystem = 2;
  b.major_image_version = 3;
  b.minor_image_version = 1;
  b.size_of_code = 0x200;
  b.size_of_initialized_data = 0x400;
  b.size_of_uninitialized_data = 0x800;
  b.image_base = 0x10000000;
  b.checksum = 0xABCD;
  b.dll_characteristics = 0x8160;
  b.dos_words[1] = 0x90;          // e_cblp
  b.dos_words[2] = 3;             // e_cp
  b.dos_words[18] = 7;            // e_oemid
  b.dos_words[19] = 9;            // e_oeminfo
  b.directory(12, 0x2000, 0x10);  // import address table: written
  b.directory(15, 0x1234, 0x10);  // last entry: left out

  std::vector<uint8_t> text(256, 0x00);
  text.resize(512, 0x01);
  b.add_section(".text", 0x1000, text, 0x60000020);
  b.add_section(".data", 0x2000, std::vector<uint8_t>(512, 0x41), 0xC0000040).virtual_size = 0x1000;
  b.add_section(".bss", 0x3000, {}, 0xC0000080).virtual_size = 0x800;
  b.add_section("", 0x4000, repeated({}, 0), 0x40000040);
  std::vector<uint8_t> all_values(512);
  for (size_t i = 0; i < all_values.size(); ++i) all_values[i] = static_cast<uint8_t>(i);
  b.sections.back().raw = all_values;
  b.sections.back().virtual_size = 0x100;
  b.overlay = repeated({'a', 'b'}, 64);
  return b;
}

TEST(PeHeaderGroup, FieldsInOrder) {
  const std::vector<uint8_t> bytes = sample_dll().build();
  ASSERT_EQ(bytes.size(), 2624u);
  FileFacts facts;
  const std::vector<float> v = extract_features(bytes, &facts);
  ASSERT_TRUE(facts.is_pe);
  EXPECT_EQ(v[2], 1.0f) << "general group's PE flag";

  const std::vector<float> expected = {
      1600000000, 4,      5,          224,    0x1234,            // file header
      1,                                                         // machine 0x14C
      2,                                                         // subsystem 2
      3,          1,      14,         0,      6,      0,  6, 0,  // image, linker, OS, subsystem
                                                                 // versions
      0x200,      0x400,  0x5000,     0x400,  0x800,             // code, headers, image, data sizes
      0x100000,   0x1000, 0x100000,   0x1000,                    // stack and heap
      0x1000,     0x1000, 0x10000000, 0x1000, 0xABCD, 16,  // entry, code base, image base, ...
      0,          1,      0,          0,      0,      0,  0, 0, 1, 0, 0, 0,
      0,          1,      0,          0,  // Characteristics 0x2102, bit 0 first
      1,          1,      0,          1,      0,      0,  0, 0, 0, 0, 1,  // DllCharacteristics
                                                                          // 0x8160, bits 5..15
      0x5A4D,     0x90,   3,          0,      0,      0,  0, 0, 0, 0, 0, 0,
      0,          0,      7,          9,  // DOS words
      0x80,                               // e_lfanew
  };
  ASSERT_EQ(expected.size(), 74u);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_EQ(v[kHeader + i], expected[i]) << "value " << i;
}

TEST(PeHeaderGroup, MachineAndSubsystemIndexes) {
  const std::pair<uint16_t, float> machines[] = {{0x14C, 1},   {0x8664, 32}, {0xAA64, 34},
                                                 {0x284, 21},  {0x1234, 0},  {0x0, 0},
                                                 {0xC0EE, 35}, {0x1C4, 14}};
  for (const auto& [machine, index] : machines) {
    PeBuilder b;
    b.machine = machine;
    EXPECT_EQ(extract_features(b.build(), nullptr)[kHeader + 5], index) << std::hex << machine;
  }
  const std::pair<uint16_t, float> subsystems[] = {{0, 0},  {1, 1},   {2, 2}, {3, 3}, {4, 0},
                                                   {5, 4},  {6, 0},   {7, 5}, {9, 7}, {14, 12},
                                                   {15, 0}, {16, 13}, {17, 0}};
  for (const auto& [subsystem, index] : subsystems) {
    PeBuilder b;
    b.subsystem = subsystem;
    EXPECT_EQ(extract_features(b.build(), nullptr)[kHeader + 6], index) << subsystem;
  }
}

// 64-bit fields reach float through double: 2^60 + 2^36 + 1 becomes the double
// 2^60 + 2^36, a tie that rounds to the float 2^60 (straight to float it would
// round up to 2^60 + 2^37).
TEST(PeHeaderGroup, WideFieldsGoThroughDouble) {
  PeBuilder b;
  b.pe32_plus = true;
  b.stack_reserve = 0x1000001000000001ull;
  b.image_base = 0x140000000ull;
  const std::vector<float> v = extract_features(b.build(), nullptr);
  EXPECT_EQ(v[kHeader + 20], 0x1p60f);
  EXPECT_EQ(v[kHeader + 26], 5368709120.0f);
}

// Section records (sorted by address): .text 512 bytes half 0x00 half 0x01
// (entropy 1), .data 512 x 0x41 in 0x1000 virtual bytes (entropy 0, virtual ratio
// 0.125), .bss without raw data (size 0), an unnamed section holding 0..255 twice
// (entropy 8) in 0x100 virtual bytes (virtual ratio 2). Overlay: 64 bytes "ab"
// (entropy 1). Bins from a Python MurmurHash3 (seed 0, signed, |h| mod 50).
TEST(PeSectionsGroup, RecordsOverlayAndHashedNames) {
  FileFacts facts;
  const std::vector<float> v = extract_features(sample_dll().build(), &facts);
  const float ratio = static_cast<float>(512.0 / 2624.0);
  const float head[11] = {4,     1, 1,
                          1,     2,   // sections, zero-size, unnamed, read+execute, writable
                          8,     0,   // entropy max, min
                          ratio, 0,   // file ratio max, min
                          2,     0};  // virtual ratio max, min
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(v[kSections + i], head[i]) << "value " << i;
  expect_bins(v, kSections + 11, 50, {{0, 512}, {32, -512}, {41, -512}}, "sizes");
  expect_bins(v, kSections + 61, 50, {{0, 256}, {29, 2048}, {32, -4096}, {41, -512}},
              "virtual sizes");
  expect_bins(v, kSections + 111, 50, {{0, 8}, {41, -1}}, "entropies");
  expect_bins(
      v, kSections + 161, 50,
      {{0, -1}, {5, -1}, {6, 2}, {9, -1}, {10, 1}, {27, -1}, {33, -1}, {35, 1}, {38, -1}, {39, 1}},
      "name:flag");
  expect_bins(v, kSections + 211, 10, {{1, -1}}, "entry section .text");
  EXPECT_EQ(v[kSections + 221], 64.0f);
  EXPECT_EQ(v[kSections + 222], static_cast<float>(64.0 / 2624.0));
  EXPECT_EQ(v[kSections + 223], 1.0f);
  EXPECT_EQ(facts.overlay_size, 64.0);
  EXPECT_EQ(facts.num_sections, 4);
  EXPECT_TRUE(facts.is_dll);
}

// Characteristics 0x00500000 list twelve ALIGN names (every mask sharing bit
// 0x00100000 or 0x00400000); their "x:" texts hash as below (Python).
TEST(PeSectionsGroup, FlagListsTestSharedBits) {
  PeBuilder b;
  b.add_section("x", 0x1000, std::vector<uint8_t>(16, 0x90), 0x00500000);
  const std::vector<float> v = extract_features(b.build(), nullptr);
  expect_bins(
      v, kSections + 161, 50,
      {{14, 1}, {15, 1}, {16, -1}, {23, -1}, {24, 1}, {26, -1}, {27, 2}, {32, -1}, {38, -1}},
      "x:ALIGN_*");
  EXPECT_EQ(v[kSections + 3], 0.0f) << "not read+execute";
}

TEST(PeSectionsGroup, EntryNameFallsBackToTheFirstExecutableSection) {
  struct Sec {
    const char* name;
    uint32_t rva;
    uint32_t characteristics;
  };
  struct Case {
    const char* what;
    uint32_t entry;
    std::vector<Sec> sections;
    Bins entry_bins;
  };
  // Bins of 10 (Python): ".text" 1 negative, "" 0 positive, ".a" 9 negative, ".b" 4 positive.
  const Case cases[] = {
      {"entry in .text",
       0x1000,
       {{".text", 0x1000, 0x60000020}, {".data", 0x2000, 0xC0000040}},
       {{1, -1}}},
      {"entry in section 0, another section the first executable named one",
       0x1000,
       {{".a", 0x1000, 0xC0000040}, {".text", 0x2000, 0x60000020}},
       {{9, -1}}},
      {"entry outside every section: first executable named section",
       0x9000,
       {{".data", 0x1000, 0xC0000040}, {".text", 0x2000, 0x60000020}},
       {{1, -1}}},
      {"entry in an unnamed section: first executable named section",
       0x1000,
       {{"", 0x1000, 0x60000020}, {".text", 0x2000, 0x60000020}},
       {{1, -1}}},
      {"entry in two sections at one address: the later one",
       0x1000,
       {{".a", 0x1000, 0x60000020}, {".b", 0x1000, 0x40000040}},
       {{4, 1}}},
      {"nothing fits: the empty name", 0x9000, {{".data", 0x1000, 0xC0000040}}, {{0, 1}}},
  };
  for (const Case& c : cases) {
    PeBuilder b;
    b.address_of_entry_point = c.entry;
    for (const Sec& sec : c.sections) {
      b.add_section(sec.name, sec.rva, std::vector<uint8_t>(512, 0xCC), sec.characteristics);
    }
    expect_bins(extract_features(b.build(), nullptr), kSections + 211, 10, c.entry_bins, c.what);
  }
}

// Without sections and directories the overlay starts where the optional
// header ends (0x98 + 224 = 376): 136 NUL bytes of header padding, then 64 bytes
// "ab", in a 576-byte file. Python: the byte_entropy loop over counts 136, 32,
// 32 (first occurrence order) gives 1.224381457724494 -> float 0x3f9cb888.
TEST(PeSectionsGroup, NoSections) {
  PeBuilder b;
  b.overlay = repeated({'a', 'b'}, 64);
  const std::vector<uint8_t> bytes = b.build();
  ASSERT_EQ(bytes.size(), 576u);
  FileFacts facts;
  const std::vector<float> v = extract_features(bytes, &facts);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(v[kSections + i], 0.0f) << i;
  // E = (overlay entropy, 0), R = (overlay ratio, 0), V = (0).
  EXPECT_EQ(bits_of(v[kSections + 5]), 0x3f9cb888u);
  EXPECT_EQ(v[kSections + 6], 0.0f);
  EXPECT_EQ(v[kSections + 7], static_cast<float>(200.0 / 576.0));
  EXPECT_EQ(v[kSections + 8], 0.0f);
  EXPECT_EQ(v[kSections + 9], 0.0f);
  EXPECT_EQ(v[kSections + 10], 0.0f);
  EXPECT_EQ(v[kSections + 221], 200.0f);
  EXPECT_EQ(facts.overlay_size, 200.0);
  EXPECT_EQ(facts.num_sections, 0);
  expect_bins(v, kSections + 11, 200, {}, "section hashers");
  expect_bins(v, kSections + 211, 10, {{0, 1}}, "empty entry name");
}

TEST(PeDataDirectoriesGroup, PairsExceptTheLastEntry) {
  const std::vector<float> v = extract_features(sample_dll().build(), nullptr);
  for (size_t i = 0; i < 34; ++i) {
    float expected = 0.0f;
    if (i == 24) expected = 0x10;    // Size of directory 12
    if (i == 25) expected = 0x2000;  // its VirtualAddress
    EXPECT_EQ(v[kDataDirectories + i], expected) << "value " << i;
  }

  // With 15 entries the CLR header (index 14) is the last one and is left out.
  PeBuilder b;
  b.data_directories.resize(15);
  b.directory(13, 0x3000, 0x40);
  b.directory(14, 0x2000, 0x48);
  const std::vector<float> fifteen = extract_features(b.build(), nullptr);
  EXPECT_EQ(fifteen[kDataDirectories + 26], 0x40);
  EXPECT_EQ(fifteen[kDataDirectories + 27], 0x3000);
  EXPECT_EQ(fifteen[kDataDirectories + 28], 0.0f);
  EXPECT_EQ(fifteen[kDataDirectories + 29], 0.0f);
}

TEST(PeWarningsGroup, ParserWarningsChooseTemplates) {
  // SectionAlignment 0x800 with FileAlignment 0x200 (row 38); an entry point
  // below SizeOfHeaders (row 66) and outside every section (row 0); the 0x41
  // bytes of .data make up more than 15% of the file (row 2).
  PeBuilder b = sample_dll();
  b.section_alignment = 0x800;
  b.address_of_entry_point = 0x200;
  const std::vector<float> v = extract_features(b.build(), nullptr);
  for (size_t row = 0; row < 87; ++row) {
    const bool chosen = row == 0 || row == 2 || row == 38 || row == 66;
    EXPECT_EQ(v[kWarnings + row], chosen ? 1.0f : 0.0f) << "row " << row;
  }
  EXPECT_EQ(v[kWarnings + 87], 4.0f);
}

TEST(PeGroups, NotPeMeansZeros) {
  PeBuilder b = sample_dll();
  b.nt_signature = 0x4551;  // "Invalid NT Headers signature."
  FileFacts facts;
  const std::vector<float> v = extract_features(b.build(), &facts);
  EXPECT_FALSE(facts.is_pe);
  EXPECT_EQ(v[2], 0.0f);
  for (size_t i = kHeader; i < kFeatureCount; ++i) EXPECT_EQ(v[i], 0.0f) << i;
  EXPECT_EQ(facts.kind, FileKind::Other);
}

TEST(PeGroups, ImportsAreZerosWithoutAnImportDirectory) {
  const std::vector<float> v = extract_features(sample_dll().build(), nullptr);
  for (size_t i = kImports; i < kDataDirectories; ++i) EXPECT_EQ(v[i], 0.0f) << i;
}

TEST(FileKind, PeKinds) {
  struct Case {
    const char* what;
    bool pe32_plus;
    size_t directories;
    uint32_t clr_rva;
    uint32_t clr_size;
    FileKind expected;
  };
  const Case cases[] = {
      {"PE32", false, 16, 0, 0, FileKind::Win32},
      {"PE32+", true, 16, 0, 0, FileKind::Win64},
      {"PE32 with a CLR header", false, 16, 0x2000, 0x48, FileKind::DotNet},
      {"PE32+ with a CLR header", true, 16, 0x2000, 0x48, FileKind::DotNet},
      {"CLR entry with size only", true, 16, 0, 0x48, FileKind::Win64},
      {"CLR entry as the 15th of 15", false, 15, 0x2000, 0x48, FileKind::DotNet},
      {"only 14 directories", false, 14, 0, 0, FileKind::Win32},
  };
  for (const Case& c : cases) {
    PeBuilder b;
    b.pe32_plus = c.pe32_plus;
    b.data_directories.resize(c.directories);
    if (c.directories > 14) b.directory(14, c.clr_rva, c.clr_size);
    // "%PDF-" and an ELF header inside the file do not change a PE kind.
    b.dos_stub = {'%', 'P', 'D', 'F', '-', 0x7F, 'E', 'L', 'F'};
    FileFacts facts;
    extract_features(b.build(), &facts);
    EXPECT_TRUE(facts.is_pe) << c.what;
    EXPECT_STREQ(kind_name(facts.kind), kind_name(c.expected)) << c.what;
  }
  // A Magic that is neither PE32 nor PE32+ is kept by the parser as Win32.
  PeBuilder odd;
  odd.magic = 0x107;
  FileFacts facts;
  extract_features(odd.build(), &facts);
  EXPECT_EQ(facts.kind, FileKind::Win32);
}

/// A PE32 image whose import directory (RVA 0x2000, in section .idata)
/// names WS2_32.dll with ordinal 23 and custom.dll with ordinal 7, both only
/// by ordinal.
PeBuilder ordinal_imports() {
  using av::test::append;
  using av::test::cstr;
  using av::test::le32;
  std::vector<uint8_t> idata;
  auto descriptor = [&idata](uint32_t lookup, uint32_t name, uint32_t address) {
    for (uint32_t v : {lookup, 0u, 0u, name, address}) append(idata, le32(v));
  };
  descriptor(0x2080, 0x20C0, 0x20A0);  // WS2_32.dll
  descriptor(0x2088, 0x20D0, 0x20A8);  // custom.dll
  descriptor(0, 0, 0);
  idata.resize(0x80, 0);
  for (uint32_t v : {0x80000017u, 0u, 0x80000007u, 0u}) append(idata, le32(v));  // lookup tables
  idata.resize(0xA0, 0);
  for (uint32_t v : {0x80000017u, 0u, 0x80000007u, 0u}) append(idata, le32(v));  // address tables
  idata.resize(0xC0, 0);
  append(idata, cstr("WS2_32.dll"));
  idata.resize(0xD0, 0);
  append(idata, cstr("custom.dll"));
  PeBuilder b;
  b.add_section(".text", 0x1000, std::vector<uint8_t>(0x200, 0xC3));
  b.add_section(".idata", 0x2000, idata, 0xC0000040);
  b.directory(1, 0x2000, 60);
  return b;
}

// Ordinal 23 of ws2_32.dll is named "socket" by the parser, so it hashes as
// "ws2_32.dll:socket"; custom.dll has no ordinal table and hashes as
// "custom.dll:custom.dll:ordinal7". Bins from a Python MurmurHash3.
TEST(PeImportsGroup, ImportsByOrdinal) {
  FileFacts facts;
  const std::vector<float> v = extract_features(ordinal_imports().build(), &facts);
  ASSERT_TRUE(facts.is_pe);
  EXPECT_EQ(facts.imports,
            (std::vector<std::string>{"ws2_32.dll:socket", "custom.dll:custom.dll:ordinal7"}));
  EXPECT_EQ(v[kImports], 2.0f);
  EXPECT_EQ(v[kImports + 1], 2.0f);
  expect_bins(v, kImports + 2, 256, {{22, 1}, {51, 1}}, "libraries");
  expect_bins(v, kImports + 258, 1024, {{237, 1}, {638, 1}}, "functions");
}

// A rich header at 0x80 with key 0x11223344 and the entries (259, 5) and
// (12345, 0): two pairs, only the first hashed ("259" -> bin 18 of 32, positive).
TEST(PeRichHeaderGroup, DecodedEntries) {
  using av::test::append;
  using av::test::le32;
  const uint32_t key = 0x11223344;
  std::vector<uint8_t> stub(0x80 - 64, 0);
  for (uint32_t w : {0x536E6144u ^ key, key, key, key, 259u ^ key, 5u ^ key, 12345u ^ key, key,
                     0x68636952u, key}) {
    append(stub, le32(w));
  }
  PeBuilder b;
  b.e_lfanew = 0x100;
  b.dos_stub = stub;
  const std::vector<float> v = extract_features(b.build(), nullptr);
  EXPECT_EQ(v[2439], 2.0f);
  expect_bins(v, 2440, 32, {{18, 5}}, "rich entries");
}

}  // namespace
}  // namespace ember
