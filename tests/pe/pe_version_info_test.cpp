// Version information walk and UTF-16 string reads.
//
// Images from `version_image()`: headers end at 0x200, .text (0x200 bytes) at
// RVA 0x1000 / file 0x200, .rsrc at RVA 0x2000 / file 0x400 holding a
// resource tree whose one version entry points at the block placed at
// `rva`. The block at RVA 0x2400 lies at file offset 0x800 (2048), at 0x2402
// at 2050.
//
// Layout of `standard_block()` as the builder writes it (by hand: headers of
// 6 bytes, keys in UTF-16 with a terminator, everything 4-aligned):
//   0    root: key "VS_VERSION_INFO" (6..37), fixed part 40..91
//   92   StringFileInfo: key 98..127, Length 152
//   128  string table "040904B0": key 134..151, Length 116
//   152  String "CompanyName" (key 158..181) = "Corvelane" (value 184..203), Length 52
//   204  String "FileVersion" (key 210..233) = "1.0" (value 236..243), Length 40
//   244  VarFileInfo: key 250..273, Length 68
//   276  Var "Translation": key 282..305, value 308..311, Length 36
//   312  end (the root's Length)

#include <gtest/gtest.h>

#include "pe/pe.hpp"
#include "resource_test_util.hpp"
#include "support/pe_builder.hpp"
#include "support/pe_resources.hpp"

namespace av::test {
namespace {

using ember::PE;

constexpr uint32_t kTreeRva = 0x2000;
constexpr uint32_t kBlockRva = 0x2400;
constexpr int64_t kBlockOffset = 0x800;

VersionBlock standard_block() {
  return version_root({
      string_file_info({string_table(u"040904B0", {version_string(u"CompanyName", u"Corvelane"),
                                                   version_string(u"FileVersion", u"1.0")})}),
      var_file_info({version_var(u"Translation", {0x0409, 0x04B0})}),
  });
}

/// A type-16 tree whose one language entry points at `rva` with `size`.
std::vector<uint8_t> version_tree(uint32_t rva, uint32_t size) {
  ResourceEntry language = resource_data(0x409, {});
  language.data_rva = rva;
  language.data_size = size;
  ResourceTable root;
  root.entries = {resource_dir(16, resource_table({resource_dir(1, resource_table({language}))}))};
  return resource_directory(kTreeRva, root);
}

/// The image described at the top. With `mapped`, .rsrc ends `mapped` bytes
/// into the block and the rest of the block follows it in the file: the walk
/// (which reads the block by file offset) sees all of it, while reads by RVA
/// past `mapped` find no section and lie beyond the file.
PeBuilder version_image(const std::vector<uint8_t>& block, uint32_t rva, uint32_t size,
                        std::optional<size_t> mapped = {}) {
  PeBuilder b;
  b.add_section(".text", 0x1000, code_bytes());
  std::vector<uint8_t> raw = version_tree(rva, size);
  const size_t at = rva - kTreeRva;
  raw.resize(at, 0);
  raw.insert(raw.end(), block.begin(), block.end());
  PeSection& rsrc = b.add_section(".rsrc", kTreeRva, {}, 0x40000040);
  if (mapped) {
    raw.resize(at + *mapped);
    b.overlay.assign(block.begin() + static_cast<long>(*mapped), block.end());
    rsrc.size_of_raw_data = static_cast<uint32_t>(raw.size());
  } else {
    raw.resize(0x800, 0);
  }
  rsrc.virtual_size = static_cast<uint32_t>(raw.size());
  rsrc.raw = raw;
  b.directory(2, kTreeRva, 0x100);
  return b;
}

std::string cant_read(const std::string& what, int64_t rva) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<long long>(rva));
  return "Error parsing the version information, attempting to read " + what +
         " string. Can't read unicode string at offset " + hex;
}

const std::string kChildError = "Error parsing StringFileInfo/VarFileInfo struct";

TEST(PeVersionInfo, BuilderLayoutMatchesTheHandLayout) {
  const std::vector<uint8_t> block = version_bytes(standard_block());
  ASSERT_EQ(block.size(), 312u);
  EXPECT_EQ(block[92], 152);   // StringFileInfo Length
  EXPECT_EQ(block[128], 116);  // string table Length
  EXPECT_EQ(block[244], 68);   // VarFileInfo Length
  EXPECT_EQ(block[276], 36);   // Var Length
}

TEST(PeVersionInfo, BlockCutShortAtEachLevel) {
  // The data entry's Size cuts the block; positions follow the layout above.
  // At an RVA 2 more than a multiple of 4, aligned positions count from the
  // multiple of 4 below it: the fixed part is still looked for at 40, and
  // the first child at 96 rather than 92.
  struct Case {
    uint32_t rva;
    uint32_t size;
    std::vector<std::string> expected;
  };
  const int64_t off = kBlockOffset;
  const std::vector<Case> cases = {
      {kBlockRva, 0, {truncated("VS_VERSIONINFO", off)}},
      {kBlockRva, 5, {truncated("VS_VERSIONINFO", off)}},
      {kBlockRva, 91, {truncated("VS_FIXEDFILEINFO", off + 40)}},
      {kBlockRva, 92, {truncated("StringFileInfo", off + 92), kChildError}},
      {kBlockRva,
       150,
       {truncated("String", off + 152), truncated("StringFileInfo", off + 244), kChildError}},
      {kBlockRva, 250, {truncated("Var", off + 276)}},
      {kBlockRva, 312, {}},
      {kBlockRva + 2, 5, {truncated("VS_VERSIONINFO", off + 2)}},
      {kBlockRva + 2, 91, {truncated("VS_FIXEDFILEINFO", off + 2 + 40)}},
      {kBlockRva + 2, 92, {truncated("StringFileInfo", off + 2 + 96), kChildError}},
  };
  const std::vector<uint8_t> block = version_bytes(standard_block());
  for (const Case& c : cases) {
    EXPECT_EQ(parse_resources(version_image(block, c.rva, c.size)).warnings, c.expected)
        << std::hex << c.rva << std::dec << " size " << c.size;
  }
}

TEST(PeVersionInfo, UnreadableKeysAndValues) {
  // The section ends `mapped` bytes into the block, so the first RVA read at
  // or past it fails; each failure ends its level and the walk goes on with
  // the next child (the VarFileInfo at 244, whose key at 250 is read as a
  // StringFileInfo key is).
  struct Case {
    size_t mapped;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {6, {cant_read("VS_VERSION_INFO", 0x2406), "Invalid VS_VERSION_INFO block: None"}},
      {98, {cant_read("StringFileInfo", 0x2462)}},
      {134, {cant_read("StringTable", 0x2486), cant_read("StringFileInfo", 0x24FA)}},
      {158, {cant_read("StringTable Key", 0x249E), cant_read("StringFileInfo", 0x24FA)}},
      {184, {cant_read("StringTable Value", 0x24B8), cant_read("StringFileInfo", 0x24FA)}},
      {250, {cant_read("StringFileInfo", 0x24FA)}},
      {282, {cant_read("VarFileInfo Var", 0x251A)}},
      // A key cut by the section's end is read as far as it goes.
      {300, {}},
  };
  const std::vector<uint8_t> block = version_bytes(standard_block());
  for (const Case& c : cases) {
    EXPECT_EQ(parse_resources(version_image(block, kBlockRva, 312, c.mapped)).warnings, c.expected)
        << "mapped " << c.mapped;
  }
}

TEST(PeVersionInfo, RootKeyMustBeExact) {
  struct Case {
    std::u16string key;
    std::string shown;
  };
  std::u16string long_key = u"\u00E9";
  long_key += std::u16string(99, u'x');
  const std::vector<Case> cases = {
      {u"VS_VERSION_INFO2", "VS_VERSION_INFO2"},
      {u"VS_VERSION_INF", "VS_VERSION_INF"},
      {u"vs_version_info", "vs_version_info"},
      {u"", ""},
      {u"\u0080A\u00FFB\u20AC\u007F", "?A?B?\x7F"},
      // The first 64 units only.
      {long_key, "?" + std::string(63, 'x')},
  };
  for (const Case& c : cases) {
    VersionBlock root = standard_block();
    root.key = c.key;
    const std::vector<uint8_t> block = version_bytes(root);
    EXPECT_EQ(parse_resources(version_image(block, kBlockRva, static_cast<uint32_t>(block.size())))
                  .warnings,
              std::vector<std::string>{"Invalid VS_VERSION_INFO block: " + c.shown})
        << c.shown;
  }
  // A section ending 20 bytes after the key's start bounds the key to 10
  // units: "VS_VERSION".
  const std::vector<uint8_t> block = version_bytes(standard_block());
  EXPECT_EQ(parse_resources(version_image(block, kBlockRva, 312, 26)).warnings,
            std::vector<std::string>{"Invalid VS_VERSION_INFO block: VS_VERSION"});
}

TEST(PeVersionInfo, KeyLengthsCountUnitsByWeight) {
  // A string table whose key is two copies of one unit (weight w: 1 up to
  // 0x7F, 2 up to 0x7FF, 6 for surrogates, 3 otherwise) puts its first
  // String at align(128 + 6 + 2 * 2w + 2) = 136 + 4w. The table claims 200
  // bytes but the block ends at 140, so each String position shows as a cut
  // record at 2048 + 136 + 4w.
  struct Case {
    char16_t unit;
    int weight;
  };
  const std::vector<Case> cases = {
      {u'\u0041', 1}, {u'\u007F', 1}, {u'\u0080', 2}, {u'\u07FF', 2},
      {u'\u0800', 3}, {u'\uD7FF', 3}, {0xD800, 6},    {0xDBFF, 6},
      {0xDC00, 6},    {0xDFFF, 6},    {u'\uE000', 3}, {u'\uFFFF', 3},
  };
  for (const Case& c : cases) {
    VersionBlock table = string_table(std::u16string(2, c.unit), {});
    table.length = 200;
    const std::vector<uint8_t> block = version_bytes(version_root({string_file_info({table})}));
    ASSERT_EQ(block.size(), 140u);
    EXPECT_EQ(parse_resources(version_image(block, kBlockRva, 140)).warnings,
              std::vector<std::string>{truncated("String", kBlockOffset + 136 + 4 * c.weight)})
        << std::hex << static_cast<int>(c.unit);
  }
  // A StringFileInfo key counts past its prefix too: two units of weight 3
  // put the first table at align(92 + 6 + 2 * 20 + 2) = 140, past the block.
  const std::vector<uint8_t> block =
      version_bytes(version_root({string_file_info({string_table(u"040904B0", {})})}));
  VersionBlock child = string_file_info({string_table(u"040904B0", {})});
  child.key = u"StringFileInfo\u20AC\u20AC";
  const std::vector<uint8_t> euro = version_bytes(version_root({child}));
  EXPECT_EQ(parse_resources(version_image(euro, kBlockRva, 138)).warnings,
            std::vector<std::string>{truncated("StringTable", kBlockOffset + 140)});
  // The same cut with a plain key leaves the table at 128 readable.
  EXPECT_EQ(parse_resources(version_image(block, kBlockRva, 138)).warnings,
            std::vector<std::string>{});
}

TEST(PeVersionInfo, WhichChildrenAndBlocksAreRead) {
  // Each case makes one read fail (by the section's end) that shows whether
  // the walk got there.
  struct Case {
    const char* what;
    VersionBlock root;
    size_t mapped;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  // The root's Length ends the children once the next one starts at or past
  // it; the first child is examined whatever it says.
  for (const auto& [length, reaches_var] :
       {std::pair<uint16_t, bool>{312, true}, {245, true}, {244, false}, {40, false}}) {
    VersionBlock root = standard_block();
    root.length = length;
    cases.push_back({"root Length", root, 250,
                     reaches_var ? std::vector<std::string>{cant_read("StringFileInfo", 0x24FA)}
                                 : std::vector<std::string>{}});
  }
  // A StringFileInfo key with a Type above 1 or a value is passed over.
  for (const auto& [type, value_length, read] : {std::tuple<uint16_t, uint16_t, bool>{1, 0, true},
                                                 {0, 0, true},
                                                 {2, 0, false},
                                                 {1, 1, false}}) {
    VersionBlock root = standard_block();
    root.children[0].type = type;
    root.children[0].value_length = value_length;
    std::vector<std::string> expected;
    if (read) expected.push_back(cant_read("StringTable", 0x2486));
    expected.push_back(cant_read("StringFileInfo", 0x24FA));
    cases.push_back({"StringFileInfo type and value", root, 134, expected});
  }
  // Two tables of 24 bytes at 128 and 152: the second is read only while its
  // position (counted from the block's start) is below the StringFileInfo's
  // own Length.
  for (const auto& [child_length, read] :
       {std::pair<uint16_t, bool>{84, false}, {152, false}, {153, true}}) {
    VersionBlock child =
        string_file_info({string_table(u"040904B0", {}), string_table(u"040904E4", {})});
    child.length = child_length;
    VersionBlock root = version_root({child});
    root.length = 176;
    cases.push_back({"second string table", root, 158,
                     read ? std::vector<std::string>{cant_read("StringTable", 0x249E)}
                          : std::vector<std::string>{}});
  }
  // Only the first Var of a VarFileInfo is read: the second's key at 318 is not.
  {
    VersionBlock root = standard_block();
    root.children[1].children.push_back(version_var(u"Translation", {0x0409, 0x04E4}));
    cases.push_back({"second Var", root, 318, {}});
    cases.push_back({"first Var", root, 282, {cant_read("VarFileInfo Var", 0x251A)}});
  }
  // A String of Length 0 ends its table: the next String's key is not read.
  {
    VersionBlock root = standard_block();
    root.children[0].children[0].children[0].length = 0;
    cases.push_back({"String Length 0", root, 210, {cant_read("StringFileInfo", 0x24FA)}});
    cases.push_back({"String Length 52",
                     standard_block(),
                     210,
                     {cant_read("StringTable Key", 0x24D2), cant_read("StringFileInfo", 0x24FA)}});
  }
  for (const Case& c : cases) {
    const std::vector<uint8_t> block = version_bytes(c.root);
    EXPECT_EQ(parse_resources(
                  version_image(block, kBlockRva, static_cast<uint32_t>(block.size()), c.mapped))
                  .warnings,
              c.expected)
        << c.what;
  }
}

TEST(PeVersionInfo, DataOutsideEverySection) {
  PeBuilder b = version_image(version_bytes(standard_block()), kBlockRva, 312);
  b.sections[1].raw = version_tree(0x9000, 312);
  EXPECT_EQ(parse_resources(b).warnings,
            std::vector<std::string>{"Error parsing the version information, attempting to read "
                                     "OffsetToData with RVA: 0x9000"});
}

TEST(PeVersionInfo, AlignmentWrapsAtTheTopOfTheAddressSpace) {
  // Section at 0xFFFFFE00 (alignments 0x200) mapping 0x400 bytes past 2^32;
  // the block of 96 bytes at 0xFFFFFFC0 has a valid key and fixed part
  // (align(38) = 40) and a root Length of 0x800. The first child lies at
  // align(92): 0xFFFFFFC0 + 95 wraps to 0x1F, so the position is 0x1C - rva,
  // negative: block[c..] is the whole block, whose header says Length
  // 0x800, and its key is read at RVA 0x22 (the header copy: empty). The next
  // child lies at (0x1C + 0x800 + 3) & ~3 = 0x81C; its key at RVA 0x822 lies
  // beyond the file (0x600 bytes) and in no section.
  VersionBlock root = version_root({});
  root.length = 0x800;
  std::vector<uint8_t> block = version_bytes(root);
  block.resize(96, 0);

  ResourceEntry language = resource_data(0x409, {});
  language.data_rva = 0xFFFFFFC0;
  language.data_size = 96;
  ResourceTable tree;
  tree.entries = {resource_dir(16, resource_table({resource_dir(1, resource_table({language}))}))};
  std::vector<uint8_t> raw = resource_directory(0xFFFFFE00, tree);
  raw.resize(0x1C0, 0);
  raw.insert(raw.end(), block.begin(), block.end());
  raw.resize(0x400, 0);

  PeBuilder b;
  b.section_alignment = 0x200;
  b.size_of_image = 0;
  PeSection& s = b.add_section(".rsrc", 0xFFFFFE00, raw, 0x40000040);
  s.virtual_size = 0x400;
  b.address_of_entry_point = 0;
  b.directory(2, 0xFFFFFE00, 0x100);
  ASSERT_EQ(b.build().size(), 0x600u);
  EXPECT_EQ(parse_resources(b).warnings,
            std::vector<std::string>{cant_read("StringFileInfo", 0x822)});
}

TEST(PeVersionInfo, OneStepBudgetForAllWalksOfAFile) {
  // Block A walks some 9 million blocks (see `costly_version_block`); block
  // B, the second language entry, has a wrong root key. With one budget of a
  // million steps for the file, A spends it and B is never walked.
  const std::vector<uint8_t> a = costly_version_block(1000);
  VersionBlock b_root = standard_block();
  b_root.key = std::u16string(1, u'B');
  const std::vector<uint8_t> b = version_bytes(b_root);

  const uint32_t a_rva = 0x10000;
  const uint32_t b_rva = a_rva + static_cast<uint32_t>(a.size());
  const auto image = [&](bool with_a) {
    ResourceEntry first = resource_data(0x409, {});
    first.data_rva = a_rva;
    first.data_size = static_cast<uint32_t>(a.size());
    ResourceEntry second = resource_data(0x407, {});
    second.data_rva = b_rva;
    second.data_size = static_cast<uint32_t>(b.size());
    std::vector<ResourceEntry> languages = {second};
    if (with_a) languages.insert(languages.begin(), first);
    ResourceTable tree;
    tree.entries = {resource_dir(16, resource_table({resource_dir(1, resource_table(languages))}))};
    PeBuilder img;
    img.add_section(".text", 0x1000, code_bytes());
    img.add_section(".rsrc", kTreeRva, resource_directory(kTreeRva, tree), 0x40000040);
    std::vector<uint8_t> data = a;
    data.insert(data.end(), b.begin(), b.end());
    img.add_section(".ver", a_rva, data, 0x40000040);
    img.directory(2, kTreeRva, 0x100);
    return img;
  };
  const ResourceOutcome alone = parse_resources(image(false));
  EXPECT_EQ(alone.warnings, std::vector<std::string>{"Invalid VS_VERSION_INFO block: B"});
  const ResourceOutcome both = parse_resources(image(true));
  EXPECT_EQ(both.warnings, std::vector<std::string>{});
  EXPECT_EQ(both.version_steps_left, 0);
}

TEST(PeUtf16String, ReadsUpToAnEvenTerminatorWithinItsBound) {
  // .data at RVA 0x2000 maps 0x400 bytes (file 0x400); RVAs from 0x2400 lie
  // in no section and beyond the file (0x800 bytes).
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;  // written at the end of .data's mapped range
    int64_t max;
    std::vector<uint16_t> expected;  // empty with `throws`
    bool throws = false;
  };
  const auto run = [](size_t n, uint8_t lo) {  // n units of (lo, 0x01): no NUL pair anywhere
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(lo);
      out.push_back(1);
    }
    return out;
  };
  const auto units = [](size_t n, uint8_t lo) {
    return std::vector<uint16_t>(n, static_cast<uint16_t>(0x100 | lo));
  };
  std::vector<uint8_t> ending_300 = run(150, 'a');
  append(ending_300, {0, 0, 'b', 1});
  const std::vector<Case> cases = {
      {"odd pair skipped", {0x41, 0, 0, 0x42, 0, 0}, 3, {0x0041, 0x4200}},
      {"terminator at once", {0, 0, 0x41, 0}, 10, {}},
      {"max cuts", {0x41, 0, 0x42, 0, 0x43, 0}, 2, {0x0041, 0x0042}},
      {"max 0 reads nothing", {}, 0, {}},
      // 128 units without a terminator end 256 bytes before the unmapped RVA.
      {"bound equals the first fetch", run(128, 'a'), 128, units(128, 'a')},
      {"second fetch fails", run(128, 'a'), 129, {}, true},
      {"bound below 256 bytes", run(128, 'a'), 100, units(100, 'a')},
      {"cut by the section's end", {0x41, 0, 0x42, 0, 0x43}, 100, {0x0041, 0x0042}},
  };
  for (const Case& c : cases) {
    PeBuilder b;
    b.add_section(".text", 0x1000, code_bytes());
    b.add_section(".data", 0x2000, std::vector<uint8_t>(0x400, 0), 0x40000040);
    const uint64_t at = 0x2400 - c.bytes.size();
    b.at_rva(at, c.bytes);
    const std::vector<uint8_t> image = b.build();
    ASSERT_EQ(image.size(), 0x800u);
    PE pe(image);
    if (c.throws) {
      EXPECT_THROW(pe.get_string_u_at_rva(static_cast<int64_t>(at), c.max), ember::PEFormatError)
          << c.what;
    } else {
      EXPECT_EQ(pe.get_string_u_at_rva(static_cast<int64_t>(at), c.max), c.expected) << c.what;
    }
  }
  // A terminator 300 bytes in is found through the second fetch; a bound
  // of 140 units ends the string before it.
  PeBuilder b;
  b.add_section(".text", 0x1000, code_bytes());
  b.add_section(".data", 0x2000, std::vector<uint8_t>(0x400, 0), 0x40000040);
  b.at_rva(0x2000, ending_300);
  const std::vector<uint8_t> image = b.build();
  PE pe(image);
  EXPECT_EQ(pe.get_string_u_at_rva(0x2000, 200), units(150, 'a'));
  EXPECT_EQ(pe.get_string_u_at_rva(0x2000, 140), units(140, 'a'));
  EXPECT_EQ(pe.get_string_u_at_rva(0x9000, 0), std::vector<uint16_t>{});
  EXPECT_THROW(pe.get_string_u_at_rva(0x9000, 1), ember::PEFormatError);
}

TEST(PeUtf16String, OddPairsSpendTheSearchBudget) {
  // The pattern 41 00 00 42 puts a NUL pair at every position 1 mod 4. The
  // first 256 bytes hold 64 of them (1 to 253), the second fetch costs one
  // step, so the 100000th step is the pair at 257 + 4 * 99934 = 399993. A
  // terminator written at 399992 is found; one at 400000 is not, and the
  // string is everything read: 300000 units.
  for (const auto& [terminator, expected_units] :
       {std::pair<size_t, size_t>{399992, 399992 / 2}, {400000, 300000}}) {
    std::vector<uint8_t> raw(600000);
    for (size_t i = 0; i < raw.size(); i += 4) {
      raw[i] = 0x41;
      raw[i + 3] = 0x42;
    }
    raw[terminator] = 0;
    raw[terminator + 1] = 0;
    PeBuilder b;
    b.add_section(".data", 0x1000, raw, 0x40000040);
    const std::vector<uint8_t> image = b.build();
    PE pe(image);
    EXPECT_EQ(pe.get_string_u_at_rva(0x1000, 300000).size(), expected_units) << terminator;
  }
}

TEST(PeText, SignedHexString) {
  EXPECT_EQ(ember::signed_hex_string(0), "0x0");
  EXPECT_EQ(ember::signed_hex_string(0x2400), "0x2400");
  EXPECT_EQ(ember::signed_hex_string(-0x1C), "-0x1c");
  EXPECT_EQ(ember::signed_hex_string(INT64_MAX), "0x7fffffffffffffff");
  EXPECT_EQ(ember::signed_hex_string(INT64_MIN), "-0x8000000000000000");
}

}  // namespace
}  // namespace av::test
