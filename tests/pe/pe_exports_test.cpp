/*
 * Builds small images with an export directory and checks which symbols, ordinals and warnings the
 * parser produces. The expected results rest on two passes: named exports come first in name-table
 * order, then the remaining non-zero addresses follow by ordinal only. Damage has different reach:
 * a bad name or too many repeats ends one pass and keeps what was gathered, while a bad name
 * ordinal or too many missing addresses discards the whole directory. Table builders must be given
 * the same RVA at which the section is later placed, since the tables hold absolute RVAs.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_builder.hpp"
#include "support/pe_tables.hpp"

namespace av::test {
namespace {

using ember::PE;

constexpr uint32_t kExportRva = 0x2000;

/// An image with code at 0x1000 and `raw` as .edata at 0x2000, directory 0
/// pointing at its start with `size`.
PeBuilder builder_with_exports(std::vector<uint8_t> raw, uint32_t size = 0x100) {
  // `size` does more than describe the table: function addresses inside [0x2000, 0x2000 + size)
  // are forwarders. The default 0x100 ends that range at 0x2100, so code addresses such as 0x1010
  // stay ordinary exports.
  PeBuilder b;
  // 0x2102 marks a DLL (0x2000), a 32-bit machine (0x100) and an executable image (0x2).
  b.characteristics = 0x2102;
  b.add_section(".text", 0x1000, code_bytes());
  // Short tables are padded with zeros to 0x200 bytes, longer ones keep their length. Tests that
  // compute file offsets or write at fixed places in .edata depend on this size.
  raw.resize(std::max<size_t>(raw.size(), 0x200), 0);
  b.add_section(".edata", kExportRva, raw, 0x40000040);
  b.directory(0, kExportRva, size);
  return b;
}

/// (name or "-", ordinal) per exported symbol.
std::vector<std::pair<std::string, uint64_t>> exports_of(const PE& pe) {
  std::vector<std::pair<std::string, uint64_t>> out;
  // A missing name becomes "-" so that it stays distinct from a name that is present but empty.
  for (const auto& e : pe.exports) out.emplace_back(e.name.value_or("-"), e.ordinal);
  return out;
}
using Exports = std::vector<std::pair<std::string, uint64_t>>;

std::string hex_digits(uint32_t value) {
  // Eight hex digits and the NUL are the most a 32-bit value needs. The output is lowercase
  // without "0x", as the warning texts print addresses.
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

TEST(PeExports, NamesFirstThenOrdinalsOnly) {
  ExportTable t;
  // Ordinals are base plus table index: Foo at index 1 gets 4, Bar at index 0 gets 3. Index 2
  // holds address 0 and yields no symbol, yet still uses up ordinal 5, so the last one is 6.
  t.base = 3;
  t.functions = {0x1010, 0x1020, 0, 0x1030};
  t.names = {{"Foo", 1}, {"Bar", 0}};
  const std::vector<uint8_t> bytes = builder_with_exports(export_directory(kExportRva, t)).build();
  PE pe(bytes);
  EXPECT_TRUE(pe.has_exports);
  EXPECT_EQ(exports_of(pe), (Exports{{"Foo", 4}, {"Bar", 3}, {"-", 6}}));
  EXPECT_EQ(warnings_without(pe), std::vector<std::string>());
}

TEST(PeExports, OrdinalsAreSixtyFourBit) {
  ExportTable t;
  // Index 1 gives 0xFFFFFFFF + 1, which 32-bit arithmetic would wrap to 0.
  t.base = 0xFFFFFFFF;
  t.functions = {0x1010, 0x1020};
  t.names = {{"A", 0}};
  const std::vector<uint8_t> bytes = builder_with_exports(export_directory(kExportRva, t)).build();
  PE pe(bytes);
  EXPECT_EQ(exports_of(pe), (Exports{{"A", 0xFFFFFFFF}, {"-", 0x100000000ull}}));
}

TEST(PeExports, NameOrdinalBeyondTheAddressTableAbandonsSilently) {
  ExportTable t;
  t.functions = {0x1010};
  // Index 7 is outside a one-entry address table. Foo, valid and read earlier, is dropped along
  // with Bar.
  t.names = {{"Foo", 0}, {"Bar", 7}};
  const std::vector<uint8_t> bytes = builder_with_exports(export_directory(kExportRva, t)).build();
  PE pe(bytes);
  EXPECT_FALSE(pe.has_exports);
  EXPECT_TRUE(pe.exports.empty());
  EXPECT_EQ(warnings_without(pe), std::vector<std::string>());
}

TEST(PeExports, RepeatedNamePairsEndTheNamePass) {
  ExportTable t;
  t.functions = {0x1000, 0x1040};
  // Twenty identical (name, address) pairs: ten are kept and the eleventh raises the warning.
  // Index 0 is already taken by name, so the ordinal pass adds just index 1, as ordinal 2.
  for (int i = 0; i < 20; ++i) t.names.push_back({"Foo", 0});
  const std::vector<uint8_t> bytes = builder_with_exports(export_directory(kExportRva, t)).build();
  PE pe(bytes);
  Exports expected(10, {"Foo", 1});
  expected.push_back({"-", 2});  // the ordinal pass still runs
  EXPECT_EQ(exports_of(pe), expected);
  EXPECT_EQ(warnings_without(pe),
            (std::vector<std::string>{"Export directory contains more than 10 repeated entries "
                                      "(Foo, 0x1000). Assuming corrupt."}));
}

TEST(PeExports, InvalidNameGivesUpTheNamePass) {
  ExportTable t;
  t.functions = {0x1010, 0x1020, 0x1030};
  // The space makes the second name invalid. "Later" is then never reached by name, and indexes 1
  // and 2 come back as ordinals 2 and 3 without names.
  t.names = {{"Good", 0}, {"Bad name", 1}, {"Later", 2}};
  std::vector<uint8_t> raw = export_directory(kExportRva, t);
  const std::vector<uint8_t> bytes = builder_with_exports(raw).build();
  PE pe(bytes);
  EXPECT_EQ(exports_of(pe), (Exports{{"Good", 1}, {"-", 2}, {"-", 3}}));
  // The name-pointer table follows the header (40) and the address table (12).
  EXPECT_EQ(warnings_without(pe),
            (std::vector<std::string>{
                "RVA AddressOfNames in the export directory points to an invalid address: 2034"}));
}

TEST(PeExports, Forwarders) {
  // The directory's range [0x2000, 0x102000) makes every address in it a
  // forwarder: one in .edata (named), one beyond every section and the file
  // (named: skipped in the name pass, then kept by ordinal), one in .fwd
  // (ordinal only).
  ExportTable t;
  t.functions = {0x1010, 0x2180, 0x50000, 0x3000};
  t.names = {{"A", 0}, {"B", 1}, {"C", 2}};
  std::vector<uint8_t> raw = export_directory(kExportRva, t);
  // The resize has to come before the copy: the table alone is shorter than 0x180 bytes, and the
  // builder pads too late to make room for the forwarder text.
  raw.resize(0x200, 0);
  const std::vector<uint8_t> forward = cstr("other.Func");
  std::copy(forward.begin(), forward.end(), raw.begin() + 0x180);
  PeBuilder b = builder_with_exports(raw, 0x100000);
  b.add_section(".fwd", 0x3000, cstr("more.Func"), 0x40000040);
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  EXPECT_TRUE(pe.has_exports);
  EXPECT_EQ(exports_of(pe), (Exports{{"A", 1}, {"B", 2}, {"-", 3}, {"-", 4}}));
  EXPECT_EQ(warnings_without(pe), std::vector<std::string>());
  // Reading the last forwarder looked its address up in .fwd, the third section.
  EXPECT_EQ(pe.last_section_index, 2);
}

TEST(PeExports, AllowedPunctuationAndEmptyName) {
  ExportTable t;
  t.functions = {0x1010, 0x1020};
  // An empty name is accepted as a name, so the second symbol is reported as "" and not as
  // ordinal-only.
  t.names = {{"?Fn@@YAXH@Z|\"~`", 0}, {"", 1}};
  const std::vector<uint8_t> bytes = builder_with_exports(export_directory(kExportRva, t)).build();
  PE pe(bytes);
  EXPECT_EQ(exports_of(pe), (Exports{{"?Fn@@YAXH@Z|\"~`", 1}, {"", 2}}));
}

TEST(PeExports, EmptyDirectories) {
  {
    // With every header field zero, the directory does not count as present.
    const std::vector<uint8_t> bytes = builder_with_exports(std::vector<uint8_t>(40, 0)).build();
    PE pe(bytes);
    EXPECT_FALSE(pe.has_exports);
  }
  {
    // One non-zero field is enough to set `has_exports`, so that flag does not promise a non-empty
    // list.
    std::vector<uint8_t> raw(40, 0);
    raw[12] = 0x50;  // a Name RVA, no counts
    const std::vector<uint8_t> bytes = builder_with_exports(raw).build();
    PE pe(bytes);
    EXPECT_TRUE(pe.has_exports);
    EXPECT_TRUE(pe.exports.empty());
  }
}

TEST(PeExports, RepeatedOrdinalAddressesEndTheOrdinalPass) {
  ExportTable t;
  // All 121 addresses are equal and nameless. The first 120 are kept, with ordinals 1 to 120, and
  // the last one triggers the warning without clearing `has_exports`.
  t.functions = std::vector<uint32_t>(121, 0x1000);
  const std::vector<uint8_t> bytes = builder_with_exports(export_directory(kExportRva, t)).build();
  PE pe(bytes);
  EXPECT_TRUE(pe.has_exports);
  EXPECT_EQ(pe.exports.size(), 120u);
  EXPECT_EQ(pe.exports.back().ordinal, 120u);
  EXPECT_EQ(warnings_without(pe),
            (std::vector<std::string>{"Export directory contains more than 120 repeated ordinal "
                                      "entries (0x1000). Assuming corrupt."}));
}

TEST(PeExports, AddressTableCutShortByTheFile) {
  // The address table lies at the very end of the file, outside every section,
  // so only the entries present are read: 3 of them.
  for (const uint32_t declared : {12u, 13u}) {
    ExportTable t;
    t.functions = {};
    std::vector<uint8_t> raw = export_directory(kExportRva, t);
    PeBuilder b = builder_with_exports(raw);
    // A first build measures the file, because the overlay will start exactly at its end. That
    // offset also serves as the table's RVA, since no section covers it.
    const std::vector<uint8_t> base = b.build();
    const uint32_t table = static_cast<uint32_t>(base.size());
    for (int i = 0; i < 4; ++i) {
      // Little-endian patches of the export header: the function count at byte 20 and the address
      // table's RVA at byte 28.
      raw[20 + i] = static_cast<uint8_t>(declared >> (8 * i));
      raw[28 + i] = static_cast<uint8_t>(table >> (8 * i));
    }
    // The patched section must keep the 0x200 bytes it had when `table` was measured, or the
    // overlay would no longer start there.
    b.sections.back().raw = raw;
    b.sections.back().raw.resize(0x200, 0);
    // Three addresses: 0x1010, 0x1020 and 0x1030. A count of 12 leaves nine missing, which is
    // tolerated; 13 leaves ten, and the directory is abandoned.
    b.overlay = {0x10, 0x10, 0, 0, 0x20, 0x10, 0, 0, 0x30, 0x10, 0, 0};
    const std::vector<uint8_t> bytes = b.build();
    ASSERT_EQ(bytes.size(), table + 12u);
    PE pe(bytes);
    if (declared == 12) {
      // Nine missing entries become symbols of their own; the tenth would abandon.
      EXPECT_TRUE(pe.has_exports);
      EXPECT_EQ(pe.exports.size(), 12u);
      EXPECT_EQ(warnings_without(pe), std::vector<std::string>());
    } else {
      EXPECT_FALSE(pe.has_exports);
      EXPECT_EQ(warnings_without(pe),
                (std::vector<std::string>{
                    "RVA AddressOfFunctions in the export directory points to an invalid "
                    "address: " +
                    hex_digits(table)}));
    }
  }
}

TEST(PeExports, UnreadableDirectory) {
  PeBuilder b = builder_with_exports({});
  // Overwrites the entry the helper set, leaving .edata in the image but unreferenced.
  b.data_directories[0] = {0x9000, 0x40};  // beyond every section and the file
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  EXPECT_FALSE(pe.has_exports);
  EXPECT_EQ(warnings_without(pe),
            (std::vector<std::string>{"Error parsing export directory at RVA: 0x9000"}));
}

TEST(PeExports, HeaderCutShort) {
  PeBuilder b = builder_with_exports({});
  // The export header takes 40 bytes, so it is 8 bytes short here even though its start is
  // readable.
  b.data_directories[0] = {kExportRva + 0x1E0, 0x40};  // 32 bytes before the raw data ends
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  // Section 1 is .edata; its parsed raw pointer turns the RVA delta into the file offset named in
  // the warning.
  const int64_t offset = pe.sections[1].PointerToRawData + 0x1E0;
  EXPECT_EQ(
      warnings_without(pe),
      (std::vector<std::string>{"Corrupt header \"IMAGE_EXPORT_DIRECTORY\" at file offset " +
                                std::to_string(offset) +
                                ". Exception: Data length less than expected header length."}));
}

}  // namespace
}  // namespace av::test
