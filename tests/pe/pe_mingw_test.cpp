// Real images built by tests/pe/fixtures/make_fixtures.sh. Expected values are
// read off `x86_64-w64-mingw32-objdump -p` and `-h` for each file (section VMA
// minus ImageBase gives the VirtualAddress, "File off" the PointerToRawData).

#include <gtest/gtest.h>

#include <map>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"

namespace av::test {
namespace {

struct Golden {
  const char* file;
  uint32_t pe_type;
  uint16_t machine;
  uint16_t characteristics;
  uint32_t entry_point;
  uint64_t image_base;
  uint32_t size_of_image;
  uint32_t checksum;
  /// name_str, VirtualAddress, PointerToRawData, in VirtualAddress order.
  std::vector<std::tuple<std::string, uint32_t, uint32_t>> sections;
  /// index, VirtualAddress, Size of the non-empty directories.
  std::vector<std::tuple<int, uint32_t, uint32_t>> directories;
};

const std::vector<Golden>& goldens() {
  static const std::vector<Golden> all = {
      {"hello32.exe",
       0x10B,
       0x14C,
       0x30E,
       0x14B0,
       0x400000,
       0x12000,
       0x141C0,
       {{".text", 0x1000, 0x400},
        {".data", 0x9000, 0x7600},
        {".rdata", 0xA000, 0x7800},
        {".eh_fram", 0xB000, 0x8400},
        {".bss", 0xD000, 0},
        {".idata", 0xE000, 0x9A00},
        {".crt", 0xF000, 0xA200},
        {".tls", 0x10000, 0xA400},
        {".reloc", 0x11000, 0xA600}},
       {{1, 0xE000, 0x608}, {5, 0x11000, 0x428}, {9, 0xA054, 0x18}, {12, 0xE120, 0xE4}}},
      {"hello64.exe",
       0x20B,
       0x8664,
       0x22E,
       0x14D0,
       0x140000000ull,
       0x11000,
       0xF622,
       {{".text", 0x1000, 0x400},
        {".data", 0x8000, 0x7200},
        {".rdata", 0x9000, 0x7400},
        {".pdata", 0xA000, 0x8200},
        {".xdata", 0xB000, 0x8800},
        {".bss", 0xC000, 0},
        {".idata", 0xD000, 0x8E00},
        {".crt", 0xE000, 0x9600},
        {".tls", 0xF000, 0x9800},
        {".reloc", 0x10000, 0x9A00}},
       {{1, 0xD000, 0x73C},
        {3, 0xA000, 0x474},
        {5, 0x10000, 0x84},
        {9, 0x9040, 0x28},
        {12, 0xD1E0, 0x1A0}}},
      {"greet32.dll",
       0x10B,
       0x14C,
       0x230E,
       0x1390,
       0x638C0000,
       0xC000,
       0x83A4,
       {{".text", 0x1000, 0x400},
        {".data", 0x3000, 0x1A00},
        {".rdata", 0x4000, 0x1C00},
        {".eh_fram", 0x5000, 0x2000},
        {".bss", 0x6000, 0},
        {".edata", 0x7000, 0x2800},
        {".idata", 0x8000, 0x2A00},
        {".crt", 0x9000, 0x2E00},
        {".tls", 0xA000, 0x3000},
        {".reloc", 0xB000, 0x3200}},
       {{0, 0x7000, 0x73},
        {1, 0x8000, 0x314},
        {5, 0xB000, 0x1D8},
        {9, 0x4048, 0x18},
        {12, 0x80AC, 0x70}}},
      {"greet64.dll",
       0x20B,
       0x8664,
       0x222E,
       0x1320,
       0x371C20000ull,
       0xD000,
       0x6180,
       {{".text", 0x1000, 0x400},
        {".data", 0x3000, 0x1800},
        {".rdata", 0x4000, 0x1A00},
        {".pdata", 0x5000, 0x2000},
        {".xdata", 0x6000, 0x2200},
        {".bss", 0x7000, 0},
        {".edata", 0x8000, 0x2400},
        {".idata", 0x9000, 0x2600},
        {".crt", 0xA000, 0x2A00},
        {".tls", 0xB000, 0x2C00},
        {".reloc", 0xC000, 0x2E00}},
       {{0, 0x8000, 0x73},
        {1, 0x9000, 0x368},
        {3, 0x5000, 0x1E0},
        {5, 0xC000, 0x60},
        {9, 0x4020, 0x28},
        {12, 0x9100, 0xC0}}},
  };
  return all;
}

TEST(PeMingw, HeadersSectionsAndDirectoriesMatchObjdump) {
  for (const Golden& g : goldens()) {
    const std::vector<uint8_t> bytes = fixture_bytes(g.file);
    ASSERT_FALSE(bytes.empty()) << g.file;
    ember::PE pe(bytes);
    EXPECT_EQ(pe.pe_type, g.pe_type) << g.file;
    EXPECT_EQ(pe.Machine, g.machine) << g.file;
    EXPECT_EQ(pe.Characteristics, g.characteristics) << g.file;
    EXPECT_EQ(pe.AddressOfEntryPoint, g.entry_point) << g.file;
    EXPECT_EQ(pe.ImageBase, g.image_base) << g.file;
    EXPECT_EQ(pe.SizeOfImage, g.size_of_image) << g.file;
    EXPECT_EQ(pe.SizeOfHeaders, 0x400u) << g.file;
    EXPECT_EQ(pe.CheckSum, g.checksum) << g.file;
    EXPECT_EQ(pe.NumberOfRvaAndSizes, 16u) << g.file;
    EXPECT_EQ(pe.header.size(), 0x400u) << g.file;  // the first raw data starts there

    ASSERT_EQ(pe.sections.size(), g.sections.size()) << g.file;
    for (size_t i = 0; i < g.sections.size(); ++i) {
      const auto& [name, va, raw] = g.sections[i];
      EXPECT_EQ(pe.sections[i].name_str(), name) << g.file << i;
      EXPECT_EQ(pe.sections[i].VirtualAddress, va) << g.file << i;
      EXPECT_EQ(pe.sections[i].PointerToRawData, raw) << g.file << i;
    }
    ASSERT_EQ(pe.data_directories.size(), 16u) << g.file;
    std::vector<std::tuple<int, uint32_t, uint32_t>> present;
    for (const auto& d : pe.data_directories) {
      if (d.VirtualAddress != 0 || d.Size != 0)
        present.emplace_back(d.index, d.VirtualAddress, d.Size);
    }
    EXPECT_EQ(present, g.directories) << g.file;

    // The entry point lies in .text, 0x400 bytes into the file below its RVA.
    EXPECT_EQ(pe.get_section_by_rva(g.entry_point), &pe.sections[0]) << g.file;
    EXPECT_EQ(pe.get_offset_from_rva(g.entry_point), g.entry_point - 0x1000 + 0x400) << g.file;
    // Well-formed linker output: no byte value dominates (checked with a short
    // Python count), the entry point is mapped, no section is odd.
    EXPECT_TRUE(pe.warnings.empty())
        << g.file << ": " << (pe.warnings.empty() ? "" : pe.warnings[0]);
    EXPECT_EQ(pe.get_overlay_data_start_offset(), std::nullopt) << g.file;
  }
}

}  // namespace
}  // namespace av::test

namespace av::test {
namespace {

using Imports = std::vector<std::pair<std::string, std::vector<std::string>>>;

/// Libraries and function names as `objdump -p` lists them in "The Import Tables".
const std::map<std::string, Imports>& golden_imports() {
  static const std::map<std::string, Imports> all = {
      {"hello32.exe",
       {{"KERNEL32.dll",
         {"DeleteCriticalSection", "EnterCriticalSection", "FreeLibrary", "GetLastError",
          "GetModuleHandleA", "GetModuleHandleW", "GetProcAddress", "GetStartupInfoA",
          "InitializeCriticalSection", "IsDBCSLeadByteEx", "LeaveCriticalSection", "LoadLibraryA",
          "MultiByteToWideChar", "SetUnhandledExceptionFilter", "Sleep", "TlsGetValue",
          "VirtualProtect", "VirtualQuery", "WideCharToMultiByte"}},
        {"msvcrt.dll", {"__getmainargs", "__initenv",  "__mb_cur_max",   "__p__acmdln",
                        "__p__commode",  "__p__fmode", "__set_app_type", "__setusermatherr",
                        "_amsg_exit",    "_cexit",     "_errno",         "_initterm",
                        "_iob",          "_lock",      "_onexit",        "_unlock",
                        "abort",         "atoi",       "calloc",         "exit",
                        "fprintf",       "fputc",      "free",           "fwrite",
                        "localeconv",    "malloc",     "memcpy",         "memset",
                        "setlocale",     "signal",     "strchr",         "strerror",
                        "strlen",        "strncmp",    "vfprintf",       "wcslen"}}}},
      {"hello64.exe",
       {{"KERNEL32.dll",
         {"DeleteCriticalSection", "EnterCriticalSection", "GetLastError", "GetModuleHandleA",
          "GetStartupInfoA", "InitializeCriticalSection", "IsDBCSLeadByteEx",
          "LeaveCriticalSection", "MultiByteToWideChar", "SetUnhandledExceptionFilter", "Sleep",
          "TlsGetValue", "VirtualProtect", "VirtualQuery", "WideCharToMultiByte"}},
        {"msvcrt.dll",
         {"__C_specific_handler",
          "___lc_codepage_func",
          "___mb_cur_max_func",
          "__getmainargs",
          "__initenv",
          "__iob_func",
          "__set_app_type",
          "__setusermatherr",
          "_acmdln",
          "_amsg_exit",
          "_cexit",
          "_commode",
          "_errno",
          "_fmode",
          "_initterm",
          "_lock",
          "_onexit",
          "_unlock",
          "abort",
          "calloc",
          "exit",
          "fprintf",
          "fputc",
          "free",
          "fwrite",
          "localeconv",
          "malloc",
          "memcpy",
          "memset",
          "signal",
          "strerror",
          "strlen",
          "strncmp",
          "vfprintf",
          "wcslen"}}}},
      {"greet32.dll",
       {{"KERNEL32.dll",
         {"DeleteCriticalSection", "EnterCriticalSection", "FreeLibrary", "GetLastError",
          "GetModuleHandleA", "GetProcAddress", "InitializeCriticalSection", "LeaveCriticalSection",
          "LoadLibraryA", "Sleep", "TlsGetValue", "VirtualProtect", "VirtualQuery"}},
        {"msvcrt.dll",
         {"_amsg_exit", "_initterm", "_iob", "_lock", "_unlock", "abort", "calloc", "free",
          "fwrite", "realloc", "strlen", "strncmp", "vfprintf"}}}},
      {"greet64.dll",
       {{"KERNEL32.dll",
         {"DeleteCriticalSection", "EnterCriticalSection", "GetLastError",
          "InitializeCriticalSection", "LeaveCriticalSection", "Sleep", "TlsGetValue",
          "VirtualProtect", "VirtualQuery"}},
        {"msvcrt.dll",
         {"__iob_func", "_amsg_exit", "_initterm", "_lock", "_unlock", "abort", "calloc", "free",
          "fwrite", "realloc", "strlen", "strncmp", "vfprintf"}}}},
  };
  return all;
}

TEST(PeMingw, ImportsMatchObjdump) {
  for (const auto& [file, expected] : golden_imports()) {
    const std::vector<uint8_t> bytes = fixture_bytes(file);
    ember::PE pe(bytes);
    EXPECT_TRUE(pe.has_imports) << file;
    Imports actual;
    for (const ember::ImportDesc& desc : pe.imports) {
      std::vector<std::string> names;
      for (const ember::ImportSymbol& s : desc.symbols) {
        EXPECT_FALSE(s.ordinal.has_value()) << file;
        names.push_back(s.name.value_or("<none>"));
      }
      actual.emplace_back(desc.dll, names);
    }
    EXPECT_EQ(actual, expected) << file;
  }
}

TEST(PeMingw, ExportsMatchTheDefinitionFile) {
  // greet.def: greet_add @1, greet_mul @2, greet_hidden @5 NONAME.
  for (const char* file : {"greet32.dll", "greet64.dll"}) {
    const std::vector<uint8_t> bytes = fixture_bytes(file);
    ember::PE pe(bytes);
    EXPECT_TRUE(pe.has_exports) << file;
    std::vector<std::pair<std::string, uint64_t>> actual;
    for (const ember::ExportSymbol& e : pe.exports)
      actual.emplace_back(e.name.value_or("-"), e.ordinal);
    EXPECT_EQ(actual, (std::vector<std::pair<std::string, uint64_t>>{
                          {"greet_add", 1}, {"greet_mul", 2}, {"-", 5}}))
        << file;
  }
  for (const char* file : {"hello32.exe", "hello64.exe"}) {
    const std::vector<uint8_t> bytes = fixture_bytes(file);
    ember::PE pe(bytes);
    EXPECT_FALSE(pe.has_exports) << file;
    EXPECT_FALSE(pe.has_rich_header) << file;  // GNU ld writes no rich header
  }
}

}  // namespace
}  // namespace av::test

namespace av::test {
namespace {

TEST(PeMingw, RelocationBlocksMatchObjdump) {
  // hello64.exe's blocks as `objdump -p` lists them under "PE File Base
  // Relocations": VirtualAddress, chunk size and the fixup offsets.
  struct Block {
    uint32_t va;
    uint32_t size;
    std::vector<int32_t> offsets;
  };
  std::vector<int32_t> third = {0x20, 0x40, 0x48, 0x50, 0x58};
  for (int32_t offset = 0x6e0; offset <= 0x8a0; offset += 0x10) third.push_back(offset);
  const std::vector<Block> blocks = {
      {0x7000, 12, {0xcb8, 0}},
      {0x8000, 28, {0x10, 0x70, 0x80, 0x90, 0xa0, 0xb0, 0xb8, 0xc0, 0xc8, 0xd0}},
      {0x9000, 76, third},
      {0xe000, 16, {0x8, 0x20, 0x38, 0x40}},
  };
  const std::vector<uint8_t> bytes = fixture_bytes("hello64.exe");
  ember::PE pe(bytes);
  EXPECT_TRUE(pe.has_relocations);
  int64_t rva = 0x10000;  // the base-relocation directory
  for (const Block& b : blocks) {
    EXPECT_EQ(pe.get_dword_at_rva(rva), b.va);
    EXPECT_EQ(pe.get_dword_at_rva(rva + 4), b.size);
    EXPECT_EQ(pe.parse_relocation_entries(rva + 8, b.va, b.size - 8, 0), b.offsets) << b.va;
    rva += b.size;
  }
  EXPECT_EQ(rva, 0x10000 + 0x84);  // the directory's size
  EXPECT_TRUE(pe.warnings.empty());
  // 0x474 bytes of function table hold 95 entries, as objdump -x lists them.
  EXPECT_TRUE(pe.parse_exceptions(0xA000, 0x474));
  EXPECT_TRUE(pe.warnings.empty());
  for (const char* file : {"greet64.dll", "greet32.dll", "hello32.exe"}) {
    const std::vector<uint8_t> other = fixture_bytes(file);
    EXPECT_TRUE(ember::PE(other).has_relocations) << file;
  }
}

TEST(PeMingw, AlteredTablesWarnAtTheirFileOffsets) {
  // File offsets from `objdump -h hello64.exe`: .pdata raw data at 0x8200
  // (RVA 0xa000), .xdata at 0x8800 (RVA 0xb000), .reloc at 0x9a00. From
  // `objdump -x`: the unwind record at RVA 0xb014 is used by one function; the
  // one at 0xb028 (version 1 with a handler, first byte 0x09, one code, so the
  // handler field at +8 holds 0x7af0) by the function entry at RVA 0xa030
  // alone, and no function begins at 0x7af0; the first begins at 0x1000.
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> patches;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      // The second block starts 12 bytes into .reloc; its entry 1 (0xa070) is
      // set to entry 0 (0xa010).
      {"repeated relocation entry",
       {{0x9A16, {0x10, 0xA0}}},
       {"Overlapping offsets in relocation data at RVA: 0x8010"}},
      {"unwind record of version 3",
       {{0x8814, {0x03}}},
       {"Unsupported version of UNWIND_INFO at 0x8814"}},
      {"handler flag turned into a chain to nowhere",
       {{0x8828, {0x21}}},
       {"FunctionEntry of UNWIND_INFO at 8230 points to an entry that does not exist"}},
      {"chain to the first function", {{0x8828, {0x21}}, {0x8830, {0x00, 0x10, 0x00, 0x00}}}, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = fixture_bytes("hello64.exe");
    for (const auto& [at, patch] : c.patches) {
      std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ember::PE pe(bytes);
    EXPECT_EQ(warnings_without(pe), c.warnings) << c.what;
  }
}

}  // namespace
}  // namespace av::test

namespace av::test {
namespace {

TEST(PeMingw, BuildIdCodeViewRecord) {
  // `objdump -p hello64_buildid.exe`: debug directory of 0x1c bytes in
  // .buildid (file offset 0x8200 by `objdump -h`), one entry: type 2
  // (CodeView), size 0x19, file offset 0x821c (33308), format RSDS. In the
  // entry, Type lies at +12 and SizeOfData at +16.
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> patches;
    std::string outcome;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"as linked", {}, "parsed", {}},
      {"SizeOfData 23 is measured against 24",
       {{0x8210, {23, 0, 0, 0}}},
       "parsed",
       {corrupt_header("CV_INFO_PDB70", 33308)}},
      {"SizeOfData beyond the file",
       {{0x8210, {0, 0, 1, 0}}},
       "parsed",
       {corrupt_header("CV_INFO_PDB70", 33308)}},
      {"as an extended-characteristics entry of 3 bytes",
       {{0x820C, {20, 0, 0, 0}}, {0x8210, {3, 0, 0, 0}}},
       "NotPE: ExDllCharacteristics of None",
       {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = fixture_bytes("hello64_buildid.exe");
    ASSERT_EQ(bytes.size(), 40448u);
    for (const auto& [at, patch] : c.patches) {
      std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    ASSERT_EQ(parse_outcome(bytes), c.outcome) << c.what;
    if (c.outcome != "parsed") continue;
    ember::PE pe(bytes);
    EXPECT_EQ(warnings_without(pe), c.warnings) << c.what;
    EXPECT_TRUE(pe.parse_debug(0xA000, 0x1C)) << c.what;
  }
}

}  // namespace
}  // namespace av::test
