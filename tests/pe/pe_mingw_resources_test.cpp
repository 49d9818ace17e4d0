// version64.dll, built by tests/pe/fixtures/make_fixtures.sh from version.rc.
// The tree and its leaves are read off `x86_64-w64-mingw32-objdump -p
// version64.dll` (resource directory at RVA 0x7000, size 0x2e0); the strings
// are those written in version.rc.

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "pe/pe.hpp"
#include "pe_test_util.hpp"
#include "support/pe_resources.hpp"

namespace av::test {
namespace {

using ember::PE;

/// (type, name, language, OffsetToData, Size) of every leaf, depth first.
using Leaf = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;

std::vector<Leaf> leaves(const PE::ResDir& root) {
  std::vector<Leaf> out;
  for (const PE::ResEntry& type : root.entries) {
    if (!type.subdirectory) continue;
    for (const PE::ResEntry& name : type.subdirectory->entries) {
      if (!name.subdirectory) continue;
      for (const PE::ResEntry& language : name.subdirectory->entries) {
        if (language.has_data)
          out.emplace_back(type.id, name.id, language.id, language.OffsetToData, language.Size);
      }
    }
  }
  return out;
}

std::vector<uint16_t> units(const std::u16string& text) {
  return std::vector<uint16_t>(text.begin(), text.end());
}

TEST(PeMingwResources, TreeMatchesObjdump) {
  const std::vector<uint8_t> bytes = fixture_bytes("version64.dll");
  ASSERT_FALSE(bytes.empty());
  PE pe(bytes);
  EXPECT_EQ(warnings_without(pe), std::vector<std::string>());
  // Two types, one name and one language under each.
  EXPECT_EQ(pe.resource_entries, 6u);
  EXPECT_EQ(pe.resource_bytes, 0x52 + 0x1E8);
  EXPECT_FALSE(pe.resource_size_warned);

  const std::shared_ptr<PE::ResDir> root =
      pe.parse_resources_directory(0x7000, 0x2E0, std::nullopt, 0, {});
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(leaves(*root),
            (std::vector<Leaf>{{6, 1, 0x409, 0x70A0, 0x52}, {16, 1, 0x409, 0x70F8, 0x1E8}}));
}

TEST(PeMingwResources, VersionStringsMatchTheRcFile) {
  const std::vector<uint8_t> bytes = fixture_bytes("version64.dll");
  PE pe(bytes);
  constexpr uint32_t kVersionRva = 0x70F8;
  const std::vector<uint8_t> block = pe.get_data(kVersionRva, 0x1E8);
  ASSERT_EQ(block.size(), 0x1E8u);
  EXPECT_EQ(pe.get_string_u_at_rva(kVersionRva + 6, 64), units(u"VS_VERSION_INFO"));
  // Each String's value follows its key and terminator at the next multiple of 4.
  const std::vector<std::pair<std::u16string, std::u16string>> strings = {
      {u"CompanyName", u"Corvelane Test Fixtures"},
      {u"FileDescription", u"Version resource fixture"},
      {u"FileVersion", u"1.2.3.4"},
      {u"ProductName", u"Caf\u00e9 \u20ac"},
  };
  for (const auto& [key, value] : strings) {
    const std::vector<uint8_t> needle = utf16_bytes(key + u'\0');
    const auto found = std::search(block.begin(), block.end(), needle.begin(), needle.end());
    ASSERT_NE(found, block.end());
    const size_t key_end = static_cast<size_t>(found - block.begin()) + needle.size();
    const int64_t value_rva = kVersionRva + static_cast<int64_t>((key_end + 3) & ~size_t{3});
    EXPECT_EQ(pe.get_string_u_at_rva(value_rva, 64), units(value))
        << std::string(key.begin(), key.end());
  }
}

TEST(PeMingwResources, StringTableMatchesTheRcFile) {
  // Block 1 holds strings 0 to 15, each a length followed by its units:
  // string 0 is empty, then 1 and 2.
  const std::vector<uint8_t> bytes = fixture_bytes("version64.dll");
  PE pe(bytes);
  EXPECT_EQ(pe.get_data(0x70A0, 4), (std::vector<uint8_t>{0, 0, 12, 0}));
  EXPECT_EQ(pe.get_string_u_at_rva(0x70A4, 12), units(u"first string"));
  EXPECT_EQ(pe.get_data(0x70A4 + 24, 2), (std::vector<uint8_t>{13, 0}));
  EXPECT_EQ(pe.get_string_u_at_rva(0x70A4 + 26, 13), units(u"second string"));
}

}  // namespace
}  // namespace av::test
