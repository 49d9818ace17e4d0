#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "feature_test_util.hpp"
#include "features/feature_text.hpp"
#include "features/feature_vector.hpp"
#include "features/internal/string_pattern_set.hpp"
#include "features/string_patterns.hpp"

namespace ember {
namespace {

using namespace std::string_view_literals;
using test::bits_of;
using test::bytes_of;

using feature_offset::kStrings;
constexpr size_t kCharBins = kStrings + 3;
constexpr size_t kCharEntropy = kCharBins + 96;
constexpr size_t kPatternRows = kCharEntropy + 1;

// Runs: "abcd" (4 bytes, too short), "hello", "world!" (a tab and a 0x80 end
// runs) and "DEL\x7fok" (DEL belongs to a run): 3 strings, 17 characters.
// Python, for the character entropy (11 characters once, "l" and "o" 3 times):
//   terms = [math.log2(p) * -p for p in [float(c) / 17 for c in counts if c]]
//   pairwise sum in bin order = 3.528064311584049 -> float 0x4061cbce
TEST(StringsGroup, CountsLengthsAndCharacterDistribution) {
  const auto bytes = bytes_of(
      "\x00"
      "abcd\x00hello\x00\x09world!\x80"
      "DEL\x7fok"sv);
  const std::vector<float> v = extract_features(bytes, nullptr);
  EXPECT_EQ(v[kStrings], 3.0f);
  EXPECT_EQ(v[kStrings + 1], static_cast<float>(17.0 / 3.0));
  EXPECT_EQ(v[kStrings + 2], 17.0f);
  for (size_t bin = 0; bin < 96; ++bin) {
    const char c = static_cast<char>(0x20 + bin);
    float expected = 0.0f;
    if (c == 'l' || c == 'o') {
      expected = static_cast<float>(3.0 / 17.0);
    } else if (std::string_view("hewrd!DELk\x7f").find(c) != std::string_view::npos) {
      expected = static_cast<float>(1.0 / 17.0);
    }
    EXPECT_EQ(v[kCharBins + bin], expected) << "bin for " << c;
  }
  EXPECT_EQ(bits_of(v[kCharEntropy]), 0x4061cbceu);
}

TEST(StringsGroup, NoStringsGiveZeros) {
  // Four printable bytes between NUL bytes form no string.
  const std::vector<float> v = extract_features(bytes_of("\x00"
                                                         "abcd\x00\x01\x02"sv),
                                                nullptr);
  for (size_t i = kStrings; i < 696; ++i) EXPECT_EQ(v[i], 0.0f) << i;
}

TEST(StringsGroup, PatternCountsOncePerString) {
  // Three strings; "click" occurs three times in the second one. Row 0 needs
  // "click" past position 0, so the first string does not count.
  const auto bytes = bytes_of("click\x00xx click click click\x00onClick()"sv);
  const std::vector<float> v = extract_features(bytes, nullptr);
  EXPECT_EQ(v[kStrings], 3.0f);
  EXPECT_EQ(v[kPatternRows + 0], 2.0f);   // ".click("
  EXPECT_EQ(v[kPatternRows + 57], 1.0f);  // "onlick", matched by "onclick"
}

/// The rows `text` matches, one row at a time.
std::set<size_t> rows_one_by_one(std::string_view text) {
  const std::string lower = to_lower_ascii(std::string(text));
  std::set<size_t> rows;
  for (size_t row = 0; row < kStringPatternCount; ++row) {
    if (string_pattern_matches(string_patterns[row], text, lower)) rows.insert(row);
  }
  return rows;
}

/// The rows `text` matches, all rows at once as the strings group does it.
std::set<size_t> rows_at_once(std::string_view text) {
  std::set<size_t> rows;
  internal::match_string_patterns(text).for_each([&rows](size_t row) { rows.insert(row); });
  return rows;
}

// Every row a text matches, worked out by hand against the whole table.
TEST(StringPatterns, RowsMatchedByEachText) {
  const std::string b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz012345678";
  const std::string base58_25(25, 'z');
  struct Case {
    std::string text;
    std::set<size_t> rows;
  };
  const Case cases[] = {
      {" click", {0}},
      {"onClick", {0, 57}},
      {"click here", {}},
      {b64 + "9/", {14}},
      {b64 + "999/", {14}},
      {std::string("x") + b64 + "9/", {14}},
      {b64 + "9+/", {}},
      {b64 + "/", {}},
      {"decrypt", {23}},
      {"CryptAcquireContext", {}},  // row 23 is case-sensitive
      {"!This program cannot", {30}},
      {"\\HKCU\\Software", {63}},
      {"KHLM stuff", {63}},
      {"KHEY_ROOT", {63}},
      {"HKEY_LOCAL_MACHINE", {}},
      {"xHKCU", {}},
      {"_HKCU", {}},
      {"http://a", {45, 73}},
      {"see https://x.y", {46, 73}},
      {"ftp://host", {39, 73}},
      {"http:///", {45}},
      {"http://%20", {45}},
      {"HTTP://a", {45}},   // the address matcher is case-sensitive
      {"xhttp://a", {45}},  // no word boundary before the scheme
      {"GET / HTTP/1.1", {40, 44}},
      {"10.0.0.25", {49}},
      {"at 1.2.3.4.5", {49}},
      {"010.001.0.255", {49}},
      {"10.0.0.256", {}},
      {"10.0.0", {}},
      {"1000.0.0.1", {}},  // a 4-digit run fails its start; 0.0.1 has three parts
      {"x10.0.0.1", {}},
      // The colon-led IPv6 form (":1A:2b" then "-") also fits the MAC text.
      {"00:1A:2b-3C:4d:5E", {32, 50, 53}},
      {"x00:1A:2b-3C:4d:5E", {50}},
      {"00:1A:2b-3C:4d:5Ex", {50}},
      {"00-1a-2b-3c-4d-5e", {32, 53}},
      {"fe80::1", {50}},
      {"2001:db8:0:0:0:0:0:1", {50}},
      // Any ":group:group" after a word character fits the colon-led form.
      {"2001:db8:0:0:0:0:0:1x", {50}},
      {"2001:db8:0:0:0:0:0", {50}},
      {"a:1:2", {50}},
      {":1:2", {}},  // no word character before the leading ":"
      {"fe80:", {}},
      {"fe80::", {}},       // no word character after "::"
      {"12345:1:2", {50}},  // the 5-digit group fails, ":1:2" after a word character fits
      {std::string("1") + base58_25, {15}},
      {std::string("3") + base58_25, {15}},
      {std::string("1") + base58_25.substr(1), {}},
      {"1zzzzzzzzzzzz0zzzzzzzzzzzzz", {}},  // "0" ends the Base58 run
      {"1zzzzzzzzzzzzOzzzzzzzzzzzzz", {}},
      {"1zzzzzzzzzzzzIzzzzzzzzzzzzz", {}},
      {"1zzzzzzzzzzzzlzzzzzzzzzzzzz", {}},
      {"C:/Windows", {38, 76}},
      {"C:\\Windows", {76}},
      {"c:/windows", {76}},
      {"xC:/", {}},
      {"User-Agent: curl", {74}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rows_one_by_one(c.text), c.rows) << c.text;
    EXPECT_EQ(rows_at_once(c.text), c.rows) << c.text;
  }
}

// The all-rows matcher skips position matchers whose literals are absent; on
// strings drawn from the characters every matcher looks at, it must agree
// with the row-by-row definition.
TEST(StringPatterns, AllRowsAtOnceAgreesWithEachRow) {
  const std::string_view alphabet = "0123456789abcdefABCDEFxlIOKHYUCLMkhyu_:./-9 htpsfc!#%";
  const std::string_view words[] = {
      "http://",
      "https://",
      "ftp://",
      "C:/",
      "KHEY_",
      "KHLM",
      "HKCU",
      "click",
      "::",
      "1.2.",
      "00:1A:",
      "2b-3C:",
      "3zzzzz",
      "zzzzzzzzzzzz",
      "9/",
      "99",
      "0a:1b-2c:3d:4e:5f",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz012345678"};
  std::mt19937 rng(7);
  size_t matched = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const size_t pieces = 1 + rng() % 12;
    for (size_t k = 0; k < pieces; ++k) {
      if (rng() % 3 == 0) {
        text += words[rng() % std::size(words)];
      } else {
        for (size_t len = 1 + rng() % 6; len > 0; --len) text += alphabet[rng() % alphabet.size()];
      }
    }
    const std::set<size_t> expected = rows_one_by_one(text);
    ASSERT_EQ(rows_at_once(text), expected) << text;
    matched += !expected.empty();
  }
  EXPECT_GT(matched, 1000u) << "the generated strings should exercise the matchers";
}

}  // namespace
}  // namespace ember
