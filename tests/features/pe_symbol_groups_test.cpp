// The import, export, rich-header and directory-flag groups over parser
// results set by hand, so each rule of the groups is pinned independently of
// how the parser fills them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature_test_util.hpp"
#include "features/internal/pe_groups.hpp"
#include "pe/pe.hpp"
#include "support/pe_builder.hpp"

namespace ember {
namespace {

using test::Bins;
using test::expect_bins;

ImportSymbol by_name(std::string name) { return {std::move(name), std::nullopt}; }
ImportSymbol by_ordinal(uint64_t ordinal) { return {std::nullopt, ordinal}; }

class PeSymbolGroups : public ::testing::Test {
 protected:
  std::vector<uint8_t> bytes = av::test::PeBuilder().build();
  PE pe{bytes};
};

// Elements after the walk: KERNEL32.dll (entries replaced by its second
// descriptor), WS2_32.dll, custom.dll, kernel32.dll (a different element, the
// same lower-case library). Bins from a Python MurmurHash3 (seed 0, |h| mod n).
TEST_F(PeSymbolGroups, ImportsHashLibrariesAndFunctions) {
  pe.has_imports = true;
  pe.imports = {
      {"KERNEL32.dll", {by_name("CreateFileA"), by_name("Sleep")}},
      // The parser names ordinal 23 of ws2_32.dll "socket" and keeps the ordinal.
      {"WS2_32.dll", {{std::string("socket"), 23}}},
      {"custom.dll",
       {by_ordinal(7), {std::string(), 9}, {std::nullopt, std::nullopt}, by_name("")}},
      {"kernel32.dll", {by_name("GetTickCount"), by_name(std::string(10005, 'A'))}},
      {"KERNEL32.dll", {by_name("ExitProcess")}},
  };
  std::vector<float> out;
  std::vector<std::string> texts;
  internal::append_imports(out, pe, texts);
  ASSERT_EQ(out.size(), 1282u);
  const std::vector<std::string> expected_texts = {
      "kernel32.dll:ExitProcess",       "ws2_32.dll:socket",
      "custom.dll:custom.dll:ordinal7", "custom.dll:custom.dll:ordinal9",
      "kernel32.dll:GetTickCount",      "kernel32.dll:" + std::string(10000, 'A')};
  EXPECT_EQ(texts, expected_texts);
  EXPECT_EQ(out[0], 6.0f);
  EXPECT_EQ(out[1], 3.0f);
  expect_bins(out, 2, 256, {{22, 1}, {51, 1}, {117, 1}}, "libraries");
  expect_bins(out, 258, 1024, {{237, 1}, {638, 1}, {731, 1}, {873, 1}, {960, 1}, {1009, 1}},
              "functions");
}

TEST_F(PeSymbolGroups, ImportsNeedTheImportFlag) {
  pe.has_imports = false;
  pe.imports = {{"KERNEL32.dll", {by_name("Sleep")}}};
  std::vector<float> out;
  std::vector<std::string> texts;
  internal::append_imports(out, pe, texts);
  EXPECT_EQ(out, std::vector<float>(1282, 0.0f));
  EXPECT_TRUE(texts.empty());
}

// Texts "greet_add", "ordinal3", "ordinal7" and 10000 x "B" into 128 bins
// with alternate signs; the first value is the bin count.
TEST_F(PeSymbolGroups, ExportsHashNamesOrOrdinals) {
  pe.has_exports = true;
  pe.exports = {{std::string("greet_add"), 1},
                {std::string(), 3},
                {std::nullopt, 7},
                {std::string(10001, 'B'), 8}};
  std::vector<float> out;
  internal::append_exports(out, pe);
  ASSERT_EQ(out.size(), 129u);
  EXPECT_EQ(out[0], 128.0f);
  expect_bins(out, 1, 128, {{0, -1}, {48, 1}, {78, 1}, {114, -1}}, "exports");

  for (bool flag : {true, false}) {
    pe.has_exports = flag;
    pe.exports = flag ? std::vector<ExportSymbol>{} : std::vector<ExportSymbol>{{std::nullopt, 7}};
    std::vector<float> zeros;
    internal::append_exports(zeros, pe);
    EXPECT_EQ(zeros, std::vector<float>(129, 0.0f)) << "has_exports " << flag;
  }
}

TEST_F(PeSymbolGroups, RichHeaderPairs) {
  struct Case {
    const char* what;
    bool present;
    std::vector<uint32_t> words;
    float pairs;
    Bins bins;
  };
  const Case cases[] = {
      // 5 words: 2 pairs, the odd word ignored; a pair with count 0 counts but is not hashed.
      {"odd word and zero count", true, {259, 5, 12345, 0, 999}, 2, {{18, 5}}},
      {"two pairs", true, {1, 2, 3, 4}, 2, {{13, -2}, {20, 4}}},
      {"flag without values", true, {}, 0, {}},
      {"values without flag", false, {1, 2}, 0, {}},
  };
  for (const Case& c : cases) {
    pe.has_rich_header = c.present;
    pe.rich_values = c.words;
    std::vector<float> out;
    internal::append_rich_header(out, pe);
    ASSERT_EQ(out.size(), 33u) << c.what;
    EXPECT_EQ(out[0], c.pairs) << c.what;
    expect_bins(out, 1, 32, c.bins, c.what);
  }
}

TEST_F(PeSymbolGroups, DirectoryFlags) {
  struct Case {
    bool relocations, load_config, dynamic_relocations;
    float value32, value33;
  };
  const Case cases[] = {{true, false, false, 1, 0},
                        {false, true, false, 0, 0},
                        {false, false, true, 0, 0},
                        {false, true, true, 0, 1}};
  for (const Case& c : cases) {
    pe.has_relocations = c.relocations;
    pe.has_load_config = c.load_config;
    pe.has_dynamic_relocations = c.dynamic_relocations;
    std::vector<float> out;
    internal::append_data_directories(out, pe);
    ASSERT_EQ(out.size(), 34u);
    EXPECT_EQ(out[32], c.value32);
    EXPECT_EQ(out[33], c.value33);
  }
}

}  // namespace
}  // namespace ember
