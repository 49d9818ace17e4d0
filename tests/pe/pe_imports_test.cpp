/*
 * Checks how PE reads import and delay-import directories, using images whose tables are laid out
 * by builder_with_imports and add_delay_imports. Each test parses the built bytes and compares the
 * surviving libraries and symbols, the exact warnings, or both. Many cases sit on either side of a
 * limit at which the parser drops an entry, a whole library or the rest of the walk. Regular and
 * delayed imports share one symbol counter, so a large regular table also affects what is read
 * from the delayed one.
 */
#include <gtest/gtest.h>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_builder.hpp"
#include "support/pe_tables.hpp"

namespace av::test {
namespace {

using ember::ImportDesc;
using ember::PE;

// The section is placed here and the directory is generated for the same address, because its
// descriptors and tables hold RVAs into themselves; the two must agree.
constexpr uint32_t kImportRva = 0x2000;

/// An image with .text at 0x1000 and the import directory of `libs` in .idata at 0x2000.
PeBuilder builder_with_imports(const std::vector<ImportLibrary>& libs, bool plus) {
  PeBuilder b;
  b.pe32_plus = plus;
  b.add_section(".text", 0x1000, code_bytes());
  b.add_section(".idata", kImportRva, import_directory(kImportRva, libs, plus), 0xC0000040);
  // A descriptor takes 20 bytes and one empty descriptor ends the list, so a single library gives
  // 40.
  b.directory(1, kImportRva, static_cast<uint32_t>(20 * (libs.size() + 1)));
  return b;
}

/// (name or "-", ordinal or 0) per symbol, for compact comparisons.
std::vector<std::pair<std::string, uint64_t>> symbols_of(const ImportDesc& desc) {
  std::vector<std::pair<std::string, uint64_t>> out;
  // Using 0 for "no ordinal" is unambiguous here, since an import by ordinal 0 yields no symbol at
  // all.
  for (const auto& s : desc.symbols) out.emplace_back(s.name.value_or("-"), s.ordinal.value_or(0));
  return out;
}

std::vector<ImportEntry> names(std::initializer_list<const char*> list) {
  std::vector<ImportEntry> out;
  for (const char* n : list) out.push_back(ImportEntry::by_name(n));
  return out;
}

// Ordinals are given names for certain libraries only, matched without regard to case. Each
// library has its own list: 10 is ioctlsocket in WS2_32 but inet_addr in wsock32. A number missing
// from the list becomes "ord999", while for KERNEL32 the symbol stays without a name.
TEST(PeImports, NamesAndOrdinalsWithKnownOrdinalNames) {
  for (const bool plus : {false, true}) {
    // The layout is needed because the ordinal flag is the top bit of the entry, bit 31 in PE32
    // and bit 63 in PE32+.
    const auto ord = [plus](uint16_t o) { return ImportEntry::by_ordinal(o, plus); };
    const std::vector<ImportLibrary> libs = {
        {"KERNEL32.dll", {ImportEntry::by_name("Sleep"), ord(5)}},
        {"WS2_32.dll", {ord(115), ord(999), ord(10)}},
        {"wsock32.DLL", {ord(10), ord(1142)}},
        {"OleAut32.dll", {ord(2), ord(500), ord(1)}},
    };
    const std::vector<uint8_t> bytes = builder_with_imports(libs, plus).build();
    PE pe(bytes);
    EXPECT_EQ(warnings_without(pe), std::vector<std::string>()) << plus;
    ASSERT_TRUE(pe.has_imports);
    ASSERT_EQ(pe.imports.size(), 4u);
    using Symbols = std::vector<std::pair<std::string, uint64_t>>;
    EXPECT_EQ(pe.imports[0].dll, "KERNEL32.dll");
    EXPECT_EQ(symbols_of(pe.imports[0]), (Symbols{{"Sleep", 0}, {"-", 5}}));
    EXPECT_EQ(pe.imports[1].dll, "WS2_32.dll");
    EXPECT_EQ(symbols_of(pe.imports[1]),
              (Symbols{{"WSAStartup", 115}, {"ord999", 999}, {"ioctlsocket", 10}}));
    EXPECT_EQ(symbols_of(pe.imports[2]),
              (Symbols{{"inet_addr", 10}, {"GetAcceptExSockaddrs", 1142}}));
    EXPECT_EQ(symbols_of(pe.imports[3]),
              (Symbols{{"SysAllocString", 2}, {"OACleanup", 500}, {"ord1", 1}}));
    // Lookup and address tables are both walked: entries plus terminators.
    EXPECT_EQ(pe.total_import_symbols, 2 * (3 + 4 + 3 + 4));
  }
}

TEST(PeImports, OrdinalFlagsOfEachLayout) {
  struct Case {
    const char* what;
    bool plus;
    uint64_t entry;
    std::optional<uint64_t> ordinal;  // the one symbol expected, if any
    std::vector<std::string> warnings;
  };
  // In PE32 the bits between the flag and the 16-bit ordinal must be zero, so 0x80010005 is
  // refused. The addresses in its message follow from the layout: two descriptors end at 0x2000 +
  // 40 = 0x2028, where the lookup table starts, and one entry plus terminator put the address
  // table at 0x2030.
  const std::vector<Case> cases = {
      {"PE32 ordinal 5", false, 0x80000005, 5, {}},
      {"PE32 ordinal 0 gives no symbol", false, 0x80000000, {}, {}},
      {"PE32 junk above the ordinal",
       false,
       0x80010005,
       {},
       {"Damaged Import Table information. ILT and/or IAT appear to be broken. OriginalFirstThunk: "
        "0x2028 FirstThunk: 0x2030"}},
      {"PE32+ ordinal 5", true, 0x8000000000000005ull, 5, {}},
      // In PE32+ bit 31 is no flag: the value is read as a hint/name address.
      {"PE32+ with only bit 31",
       true,
       0x80000005,
       {},
       {"Error parsing the import directory. Invalid Import data at RVA: 0x2014 (Invalid entries, "
        "aborting parsing.)"}},
  };
  for (const Case& c : cases) {
    const std::vector<ImportEntry> entries = {ImportEntry::raw_value(c.entry)};
    const std::vector<uint8_t> bytes =
        builder_with_imports({{"kernel32.dll", entries}}, c.plus).build();
    PE pe(bytes);
    EXPECT_EQ(warnings_without(pe), c.warnings) << c.what;
    if (c.ordinal) {
      ASSERT_EQ(pe.imports.size(), 1u) << c.what;
      EXPECT_EQ(symbols_of(pe.imports[0]),
                (std::vector<std::pair<std::string, uint64_t>>{{"-", *c.ordinal}}))
          << c.what;
    } else {
      // A library left without any symbol is not listed, so has_imports stays false even where no
      // warning was given, as with ordinal 0.
      EXPECT_FALSE(pe.has_imports) << c.what;
    }
  }
}

TEST(PeImports, OrdinalZeroIsSkippedWhenTheTableGoesOn) {
  // The ordinal flag with ordinal 0 adds nothing; the entries after it still count.
  const std::vector<uint8_t> bytes =
      builder_with_imports(
          {{"kernel32.dll", {ImportEntry::raw_value(0x80000000), ImportEntry::by_name("Sleep")}}},
          false)
          .build();
  PE pe(bytes);
  ASSERT_EQ(pe.imports.size(), 1u);
  EXPECT_EQ(symbols_of(pe.imports[0]),
            (std::vector<std::pair<std::string, uint64_t>>{{"Sleep", 0}}));
}

TEST(PeImports, EmptyLookupTableFallsBackToTheAddressTable) {
  ImportLibrary lib{"kernel32.dll", names({"Sleep", "ExitProcess"})};
  // The descriptor then has no lookup table to offer, so both names can only come from the address
  // table.
  lib.lookup_table = false;
  const std::vector<uint8_t> bytes = builder_with_imports({lib}, false).build();
  PE pe(bytes);
  ASSERT_EQ(pe.imports.size(), 1u);
  EXPECT_EQ(symbols_of(pe.imports[0]),
            (std::vector<std::pair<std::string, uint64_t>>{{"Sleep", 0}, {"ExitProcess", 0}}));
}

// Six libraries without tables are each skipped with a warning. After that many failures the walk
// ends at the next descriptor.
TEST(PeImports, SeventhDescriptorWithoutSymbolsEndsTheWalk) {
  std::vector<ImportLibrary> libs;
  for (int i = 0; i < 6; ++i) {
    ImportLibrary empty{"empty" + std::to_string(i) + ".dll", {}};
    empty.lookup_table = false;
    empty.address_table = false;
    libs.push_back(empty);
  }
  // This library has a perfectly good symbol, yet it is not reported: the walk stops right after
  // passing its descriptor, before the symbol counts. That is why has_imports is false below.
  libs.push_back({"seventh.dll", names({"Sleep"})});
  const std::vector<uint8_t> bytes = builder_with_imports(libs, false).build();
  PE pe(bytes);
  std::vector<std::string> expected(
      6,
      "Damaged Import Table information. ILT and/or IAT appear to be broken. "
      "OriginalFirstThunk: 0x0 FirstThunk: 0x0");
  // The seventh descriptor ends at 0x2000 + 7 * 20 = 0x208c.
  expected.push_back(
      "Too many errors parsing the import directory. Invalid import data at RVA: 0x208c");
  EXPECT_EQ(warnings_without(pe), expected);
  EXPECT_FALSE(pe.has_imports);
}

// Up to 15 entries may share one hint/name address; the 16th repeat discards the whole table. So
// does a distance of more than 128 MiB (0x8000000) between the addresses of one table, exceeded
// here by a single byte.
TEST(PeImports, RepeatedAndScatteredHintNameAddresses) {
  const uint32_t hint_name = 0x2F00;  // "Sleep" placed there below
  struct Case {
    const char* what;
    std::vector<uint64_t> entries;
    size_t symbols;
  };
  const std::vector<Case> cases = {
      {"15 entries to one hint/name", std::vector<uint64_t>(15, hint_name), 15},
      {"16 entries to one hint/name", std::vector<uint64_t>(16, hint_name), 0},
      {"spread above 128 MiB", {hint_name, hint_name + 0x8000001ull}, 0},
  };
  for (const Case& c : cases) {
    std::vector<ImportEntry> entries;
    for (uint64_t v : c.entries) entries.push_back(ImportEntry::raw_value(v));
    PeBuilder b = builder_with_imports({{"kernel32.dll", entries}}, false);
    // The import section was added last, so back() is .idata. It must be enlarged before the next
    // line, as RVA 0x2F00 is offset 0xF00 in it; the tables at its start stay where they are.
    b.sections.back().raw.resize(0x1000, 0);
    // Two bytes of hint come before the name and its terminator.
    b.at_rva(hint_name, {0, 0, 'S', 'l', 'e', 'e', 'p', 0});
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    if (c.symbols == 0) {
      EXPECT_FALSE(pe.has_imports) << c.what;
      const std::vector<std::string> warnings = warnings_without(pe);
      ASSERT_EQ(warnings.size(), 1u) << c.what;
      // With position 0, rfind tests for a prefix. The rest of the message holds table addresses,
      // which depend on the number of entries.
      EXPECT_EQ(warnings[0].rfind("Damaged Import Table information.", 0), 0u) << c.what;
    } else {
      ASSERT_EQ(pe.imports.size(), 1u) << c.what;
      EXPECT_EQ(pe.imports[0].symbols.size(), c.symbols) << c.what;
      EXPECT_EQ(pe.imports[0].symbols[0].name, "Sleep") << c.what;
    }
  }
}

// The hint needs exactly two names that begin with LoadLibrary or GetProcAddress in a short import
// list: two among three warn, while a third such name or a list of twenty does not.
TEST(PeImports, PackerHint) {
  const std::string packed = "Imported symbols contain entries typical of packed executables.";
  struct Case {
    const char* what;
    std::vector<ImportEntry> entries;
    bool warns;
  };
  std::vector<ImportEntry> twenty = names({"LoadLibraryA", "GetProcAddress"});
  // Together with the two loader names this makes a list of exactly 20.
  for (int i = 0; i < 18; ++i) twenty.push_back(ImportEntry::by_name("Func" + std::to_string(i)));
  const std::vector<Case> cases = {
      {"two among three", names({"LoadLibraryA", "GetProcAddress", "Sleep"}), true},
      {"three such names", names({"LoadLibraryA", "LoadLibraryW", "GetProcAddress"}), false},
      {"two among twenty", twenty, false},
      {"prefixes count", names({"LoadLibraryExW", "GetProcAddressForCaller"}), true},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes =
        builder_with_imports({{"kernel32.dll", c.entries}}, false).build();
    PE pe(bytes);
    EXPECT_EQ(warning_count(pe, packed), c.warns ? 1u : 0u) << c.what;
  }
}

TEST(PeImports, InvalidNames) {
  {
    // The space makes the library name invalid, but only the name is replaced and its symbols are
    // kept. A symbol with a control character is dropped on its own, while "_", "@" and digits are
    // allowed. The escape \x01 ends before "N" because that is no hex digit; a letter from A to F
    // there would be swallowed.
    const std::vector<uint8_t> bytes =
        builder_with_imports({{"KERNEL32 .dll", names({"Sleep", "Bad\x01Name", "Ok_Name@4"})}},
                             false)
            .build();
    PE pe(bytes);
    ASSERT_EQ(pe.imports.size(), 1u);
    EXPECT_EQ(pe.imports[0].dll, "*invalid*");
    EXPECT_EQ(symbols_of(pe.imports[0]),
              (std::vector<std::pair<std::string, uint64_t>>{{"Sleep", 0}, {"Ok_Name@4", 0}}));
  }
  // A table that starts with more than 1000 junk names (1002: the check comes
  // before the count) fails its descriptor; one good name in front prevents it.
  struct Case {
    const char* what;
    bool good_first;
    int junk;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{"1001 junk names", false, 1001, false},
                                         {"1002 junk names", false, 1002, true},
                                         {"good name then 1500 junk", true, 1500, false}}) {
    std::vector<ImportEntry> entries;
    if (c.good_first) entries.push_back(ImportEntry::by_name("Sleep"));
    for (int i = 0; i < c.junk; ++i) entries.push_back(ImportEntry::by_name("Sleep\x01"));
    const std::vector<uint8_t> bytes =
        builder_with_imports({{"kernel32.dll", entries}}, false).build();
    PE pe(bytes);
    EXPECT_EQ(warning_count(pe,
                            "Error parsing the import directory. Invalid Import data at RVA: "
                            "0x2014 (Too many invalid names, aborting parsing.)"),
              c.fails ? 1u : 0u)
        << c.what;
    // Only a valid name produces an import. The 1001 junk names stay within the limit and draw no
    // abort warning, but they leave nothing to report either.
    EXPECT_EQ(pe.has_imports, c.good_first) << c.what;
  }
}

TEST(PeImports, EntryPointingIntoItsOwnTable) {
  // With one library the lookup table starts right after the two descriptors.
  const uint32_t lookup = kImportRva + 40;
  // The entry stored at 0x2028 holds the value 0x2028, so its supposed hint/name data would be the
  // entry itself.
  const std::vector<uint8_t> bytes =
      builder_with_imports({{"kernel32.dll", {ImportEntry::raw_value(lookup)}}}, false).build();
  PE pe(bytes);
  EXPECT_EQ(warning_count(pe,
                          "Error parsing the import table. AddressOfData overlaps with "
                          "THUNK_DATA for THUNK at RVA 0x2028"),
            1u);
}

/// A delay-import directory at `at` (".didat") with one descriptor for
/// "delayed.dll" whose name and address tables hold `entries` (a hint/name
/// entry "Beep" lies at `at` + 0x120); `as_va` stores virtual addresses
/// (attributes 0) instead of RVAs (attributes 1).
void add_delay_imports(PeBuilder& b, const std::vector<uint64_t>& entries, bool as_va,
                       uint32_t at = 0x3000) {
  const uint64_t shift = as_va ? b.image_base : 0;
  // The descriptor is at offset 0, the name table at 0x40, the address table at 0x80 and the
  // strings from 0x100. The zero fill ends both tables and the library name. There is room for 15
  // entries and a terminator before the name table runs into the address table.
  std::vector<uint8_t> raw(0x200, 0);
  // Within this lambda `at` is an offset into `raw` and hides the function's parameter, which is
  // an RVA.
  const auto put = [&](size_t at, uint32_t v) { write_at(raw, at, le32(v)); };
  put(0, as_va ? 0 : 1);
  put(4, static_cast<uint32_t>(at + 0x100 + shift));  // name
  put(12, static_cast<uint32_t>(at + 0x80 + shift));  // address table
  put(16, static_cast<uint32_t>(at + 0x40 + shift));  // name table
  for (size_t i = 0; i < entries.size(); ++i) {
    // Entries are written as given, without the shift, so a caller that uses virtual addresses has
    // to add the image base to them itself.
    put(0x40 + 4 * i, static_cast<uint32_t>(entries[i]));
    put(0x80 + 4 * i, static_cast<uint32_t>(entries[i]));
  }
  const std::string name = "delayed.dll";
  std::copy(name.begin(), name.end(), raw.begin() + 0x100);
  // The length has to be given because the text starts with two NULs, the hint; otherwise the
  // string would be empty.
  const std::string hint_name = std::string("\0\0Beep", 6);
  std::copy(hint_name.begin(), hint_name.end(), raw.begin() + 0x120);
  b.add_section(".didat", at, raw, 0xC0000040);
  // Directory 13 is the delay-import one; 64 bytes cover one 32-byte descriptor and an empty one
  // that ends the list.
  b.directory(13, at, 64);
}

// The same image is parsed for two machine types. For 0x14C the image base is subtracted again, so
// 0x403120 leads to "Beep" at 0x3120. For 0x1C0 the addresses are used as they are, and the tables
// are looked for at 0x400000 + 0x3040 and 0x400000 + 0x3080.
TEST(PeImports, DelayImportsOfI386HoldVirtualAddresses) {
  for (const uint16_t machine : {uint16_t{0x14C}, uint16_t{0x1C0}}) {
    PeBuilder b;
    b.machine = machine;
    b.add_section(".text", 0x1000, code_bytes());
    add_delay_imports(b, {b.image_base + 0x3120}, true);
    const std::vector<uint8_t> bytes = b.build();
    PE pe(bytes);
    if (machine == 0x14C) {
      EXPECT_EQ(warnings_without(pe), std::vector<std::string>());
      EXPECT_EQ(pe.total_import_symbols, 4);  // one entry and a terminator, twice
    } else {
      // Other machines keep the addresses, which lie far beyond the file.
      EXPECT_EQ(warnings_without(pe),
                (std::vector<std::string>{
                    "Error parsing the import table. Invalid data at RVA: 0x403040",
                    "Error parsing the import table. Invalid data at RVA: 0x403080",
                    "Damaged Import Table information. ILT and/or IAT appear to be broken. "
                    "OriginalFirstThunk: 0x403040 FirstThunk: 0x403080"}));
    }
  }
}

TEST(PeImports, SymbolCounterIsSharedWithDelayImports) {
  // 4095 ordinals and a terminator, walked in two tables: exactly 8192 counted.
  std::vector<ImportEntry> entries;
  // The ordinals run from 1 to 100 and repeat. They never reach 0, which would give no symbol and
  // spoil the count of 4095; repeated ordinals, unlike repeated name addresses, are accepted.
  for (uint16_t i = 0; i < 4095; ++i)
    entries.push_back(ImportEntry::by_ordinal(1 + i % 100, false));
  PeBuilder b = builder_with_imports({{"kernel32.dll", entries}}, false);
  // The two tables alone take 2 * 4096 * 4 = 32768 bytes from 0x2028 on, so the default address
  // 0x3000 would fall inside .idata.
  add_delay_imports(b, {0x80000007}, false, 0x20000);  // above the large .idata
  const std::vector<uint8_t> bytes = b.build();
  PE pe(bytes);
  ASSERT_TRUE(pe.has_imports);
  EXPECT_EQ(pe.imports[0].symbols.size(), 4095u);
  // The delay walk still reads one entry (the 8193rd), then every table stops.
  EXPECT_EQ(warnings_without(pe),
            (std::vector<std::string>{"Excessive number of imports 8193 (>8192)",
                                      "Excessive number of imports 8193 (>8192)",
                                      "Error, too many imported symbols 8193 (>8192)"}));
  // The counter stops one above the limit: the second delay table is given up without adding to
  // it.
  EXPECT_EQ(pe.total_import_symbols, 8193);
}

}  // namespace
}  // namespace av::test
