#include <gtest/gtest.h>

#include <cstdio>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_builder.hpp"
#include "support/pe_tables.hpp"

namespace av::test {
namespace {

using ember::PE;

/// Code at 0x1000 (file 0x200), imports at 0x2000, exports at 0x3000.
PeBuilder image_with_tables() {
  PeBuilder b;
  b.add_section(".text", 0x1000, code_bytes());
  b.add_section(
      ".idata", 0x2000,
      import_directory(0x2000, {{"kernel32.dll", {ImportEntry::by_name("Sleep")}}}, false),
      0xC0000040);
  ExportTable exports;
  exports.functions = {0x1010};
  exports.names = {{"Run", 0}};
  b.add_section(".edata", 0x3000, export_directory(0x3000, exports), 0x40000040);
  b.directory(1, 0x2000, 40);
  b.directory(0, 0x3000, 0x60);
  return b;
}

/// Eight bytes of a bound-import descriptor or forwarder reference.
std::vector<uint8_t> bound_record(uint16_t name_offset, uint16_t count) {
  std::vector<uint8_t> out = le32(0);
  append(out, le16(name_offset));
  append(out, le16(count));
  return out;
}

TEST(PeDirectories, FirstMissingTableIndexStopsTheWalk) {
  struct Case {
    const char* what;
    uint32_t directories;
    bool import_rva;
    bool imports, exports;
  };
  const std::vector<Case> cases = {
      // Import (index 1) comes first: with one entry nothing at all is parsed.
      {"one directory", 1, true, false, false},
      {"two directories", 2, true, true, true},
      {"sixteen directories", 16, true, true, true},
      {"import address 0 is skipped", 16, false, false, true},
  };
  for (const Case& c : cases) {
    PeBuilder b = image_with_tables();
    b.number_of_rva_and_sizes = c.directories;
    if (!c.import_rva) b.data_directories[1] = {0, 40};
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(pe.has_imports, c.imports) << c.what;
    EXPECT_EQ(pe.has_exports, c.exports) << c.what;
    EXPECT_EQ(warnings_without(pe), std::vector<std::string>()) << c.what;
    if (c.imports) {
      ASSERT_EQ(pe.imports.size(), 1u);
      EXPECT_EQ(pe.imports[0].dll, "kernel32.dll");
    }
    if (c.exports) {
      ASSERT_EQ(pe.exports.size(), 1u);
      EXPECT_EQ(pe.exports[0].name, "Run");
    }
  }
}

TEST(PeDirectories, BoundImportsComeAfterDelayImports) {
  // A bound-import directory (index 11) beyond the file warns, but only when
  // the array also reaches the delay-import entry (index 13), visited before it.
  for (const uint32_t directories : {12u, 13u, 14u}) {
    PeBuilder b;
    b.add_section(".text", 0x1000, code_bytes());
    b.directory(11, 0x5000, 8);
    b.number_of_rva_and_sizes = directories;
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    const std::vector<std::string> expected =
        directories == 14
            ? std::vector<std::string>{"Corrupt header \"IMAGE_BOUND_IMPORT_DESCRIPTOR\" at file "
                                       "offset 20480. Exception: Data length less than expected "
                                       "header length.",
                                       "The Bound Imports directory exists but can't be parsed."}
            : std::vector<std::string>{};
    EXPECT_EQ(warnings_without(pe), expected) << directories;
  }
}

TEST(PeDirectories, StepErrorBecomesADriverWarning) {
  // .text maps RVA 0x1008 to file offset 0x208, so the bound directory at
  // file offset 0x1000 may read 0x100c - 0x208 bytes of forwarder references,
  // while the file ends four bytes into the first one.
  PeBuilder b;
  b.add_section(".text", 0x1000, code_bytes()).pointer_to_raw_data = 0x200;
  PeSection& tail = b.add_section(".bnd", 0x3000, {}, 0x40000040);
  tail.pointer_to_raw_data = 0x1000;
  tail.size_of_raw_data = 0x1000;
  tail.virtual_size = 0x1000;
  std::vector<uint8_t> bound = bound_record(0, 2);
  append(bound, {0, 0, 0, 0});
  b.at_offset(0x1000, bound);
  b.directory(11, 0x1000, 8);
  const std::vector<uint8_t> bytes = b.build();
  ASSERT_EQ(bytes.size(), 0x100Cu);
  PE pe(bytes);
  EXPECT_EQ(warnings_without(pe),
            (std::vector<std::string>{
                "Error parsing section 1. SizeOfRawData is larger than file.",
                "Corrupt header \"IMAGE_BOUND_FORWARDER_REF\" at file offset 4104. Exception: Data "
                "length less than expected header length.",
                "Failed to process directory \"IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT\": "
                "IMAGE_BOUND_FORWARDER_REF cannot be read"}));
}

TEST(PeDirectories, BoundImportOutcomes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;  // at file offset 0x1d0, in the header area
    std::vector<std::string> expected;
  };
  std::vector<uint8_t> valid = bound_record(0x18, 1);
  append(valid, bound_record(0x25, 0));  // a forwarder reference
  append(valid, bound_record(0, 0));     // the end
  append(valid, cstr("KERNEL32.dll"));   // at 0x1d0 + 0x18
  append(valid, cstr("NTDLL.DLL"));      // at 0x1d0 + 0x25
  std::vector<uint8_t> bad_name = bound_record(0x10, 0);
  append(bad_name, bound_record(0, 0));
  append(bad_name, cstr("bad\x01name"));
  const std::vector<Case> cases = {
      {"valid", valid, {}},
      {"name with a control byte ends the walk quietly", bad_name, {}},
  };
  for (const Case& c : cases) {
    PeBuilder b;
    b.add_section(".text", 0x1000, code_bytes());
    b.at_offset(0x1D0, c.data);
    b.directory(11, 0x1D0, 8);
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_EQ(warnings_without(pe), c.expected) << c.what;
  }
  {
    // Past the last section's raw data nothing bounds the forwarder references.
    PeBuilder b;
    b.add_section(".text", 0x1000, code_bytes());
    const size_t end = b.build().size();
    b.overlay = bound_record(0x10, 1);
    append(b.overlay, bound_record(0, 0));
    b.directory(11, static_cast<uint32_t>(end), 8);
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    char next[32];
    std::snprintf(next, sizeof next, "%zx", end + 8);
    EXPECT_EQ(
        warnings_without(pe),
        (std::vector<std::string>{
            std::string("RVA of IMAGE_BOUND_IMPORT_DESCRIPTOR points to an invalid address: ") +
            next}));
  }
}

TEST(PeDirectories, BoundImportNamesAtTheLengthLimit) {
  // One descriptor and the NUL one at the start of the last section's 0x200
  // bytes, then the descriptor's name; the file ends with the section.
  struct Case {
    const char* what;
    size_t length;
    bool nul_after;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"256 characters", 256, true, true},
      {"257 characters", 257, true, false},
      {"short name running to the end of the file", 10, false, true},
      {"257 characters running to the end of the file", 257, false, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> raw(0x200, 0);
    const size_t name_at = c.nul_after ? 0x20 : 0x200 - c.length;
    const std::vector<uint8_t> head = bound_record(static_cast<uint16_t>(name_at), 0);
    std::copy(head.begin(), head.end(), raw.begin());
    std::fill_n(raw.begin() + static_cast<std::ptrdiff_t>(name_at), c.length, 'n');
    PeBuilder b;
    b.add_section(".text", 0x1000, code_bytes());
    const uint32_t start = 0x400;
    b.add_section(".bnd", 0x2000, raw, 0x40000040).pointer_to_raw_data = start;
    const std::vector<uint8_t> bytes = b.build();
    ASSERT_EQ(bytes.size(), start + 0x200u) << c.what;
    PE pe(bytes);
    EXPECT_EQ(pe.parse_bound_imports(start, 8), c.accepted) << c.what;
  }
}

/// A rich header at 0x80 for `entries` (comp id, count), XOR-ed with `key`,
/// with the NT headers moved to 0x100 to make room.
PeBuilder with_rich(uint32_t key, const std::vector<std::pair<uint32_t, uint32_t>>& entries,
                    uint32_t padding_xor = 0) {
  PeBuilder b;
  b.e_lfanew = 0x100;
  b.add_section(".text", 0x1000, code_bytes());
  std::vector<uint8_t> stub(0x40, 0x0E);  // 0x40 to 0x80
  append(stub, le32(0x536E6144 ^ key));
  append(stub, le32(key ^ padding_xor));
  append(stub, le32(key));
  append(stub, le32(key));
  for (const auto& [id, count] : entries) {
    append(stub, le32(id ^ key));
    append(stub, le32(count ^ key));
  }
  append(stub, {'R', 'i', 'c', 'h'});
  append(stub, le32(key));
  b.dos_stub = stub;
  return b;
}

TEST(PeRichHeader, DecodesAndWarns) {
  const std::vector<std::pair<uint32_t, uint32_t>> entries = {
      {0x00010000, 5}, {0x00FF7809, 7}, {0x01047809, 0x2A}};
  const std::vector<uint32_t> flat = {0x00010000, 5, 0x00FF7809, 7, 0x01047809, 0x2A};
  const std::string not_microsoft = "Rich Header is not in Microsoft format, possibly malformed";
  {
    const std::vector<uint8_t> bytes = with_rich(0x8BADF00D, entries).build();
    PE pe(bytes);
    EXPECT_TRUE(pe.has_rich_header);
    EXPECT_EQ(pe.rich_values, flat);
    EXPECT_EQ(warnings_without(pe), std::vector<std::string>());
  }
  {
    const std::vector<uint8_t> bytes = with_rich(0x8BADF00D, entries, 1).build();
    PE pe(bytes);
    EXPECT_TRUE(pe.has_rich_header);
    EXPECT_EQ(pe.rich_values, flat);
    EXPECT_EQ(warnings_without(pe), std::vector<std::string>{not_microsoft});
  }
  {
    // Only a "Rich" word on a 4-byte boundary from 0x80 counts.
    PeBuilder b = with_rich(0, {});
    b.dos_stub.assign(0x40, 0x0E);
    append(b.dos_stub, {0x0E, 0x0E, 'R', 'i', 'c', 'h', 1, 2, 3, 4});
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    EXPECT_FALSE(pe.has_rich_header);
    EXPECT_TRUE(pe.rich_values.empty());
    EXPECT_EQ(warnings_without(pe), std::vector<std::string>());
  }
}

TEST(PeRichHeader, TooFewWordsRuleTheFileOut) {
  for (const size_t at : {size_t{0}, size_t{4}}) {  // "Rich" at 0x80 or 0x84
    PeBuilder b = with_rich(0, {});
    b.dos_stub.assign(0x40 + at, 0x0E);
    append(b.dos_stub, {'R', 'i', 'c', 'h', 0x11, 0x22, 0x33, 0x44});
    EXPECT_EQ(parse_outcome(b.build()), "NotPE: rich header IndexError") << at;
  }
}

TEST(PeDirectories, FullLoadRunsTheDriverAndRichHeaderAgain) {
  PeBuilder b = with_rich(0x1234, {{0x10, 1}});
  b.add_section(
      ".idata", 0x2000,
      import_directory(
          0x2000,
          {{"kernel32.dll",
            {ImportEntry::by_name("LoadLibraryA"), ImportEntry::by_name("GetProcAddress")}}},
          false),
      0xC0000040);
  b.directory(1, 0x2000, 40);
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  const std::string packed = "Imported symbols contain entries typical of packed executables.";
  ASSERT_EQ(warning_count(pe, packed), 1u);
  EXPECT_EQ(pe.rich_values, (std::vector<uint32_t>{0x10, 1}));
  EXPECT_EQ(pe.total_import_symbols, 6);
  pe.full_load();
  EXPECT_EQ(warning_count(pe, packed), 2u);                              // appended again
  EXPECT_EQ(pe.rich_values, (std::vector<uint32_t>{0x10, 1, 0x10, 1}));  // appended again
  EXPECT_EQ(pe.total_import_symbols, 12);                                // still counting
  EXPECT_EQ(pe.imports.size(), 1u);                                      // replaced
}

}  // namespace
}  // namespace av::test
