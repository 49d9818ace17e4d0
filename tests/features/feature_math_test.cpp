#include "features/feature_math.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature_test_util.hpp"
#include "features/feature_text.hpp"

namespace ember {
namespace {

using test::bytes_of;

std::vector<float> big_then_ones(size_t ones_before, size_t ones_after) {
  std::vector<float> v(ones_before, 1.0f);
  v.push_back(16777216.0f);  // 2^24: adding a lone 1.0 to it is lost in float
  v.insert(v.end(), ones_after, 1.0f);
  return v;
}

// Expected sums from a float32 emulation of the scheme in Python (struct.pack('f')
// after every addition); a plain left-to-right float sum of each list gives the
// value in `sequential`, so every row tells the orders apart.
TEST(PairwiseSum, FloatFollowsBlocksAndSplit) {
  struct Case {
    const char* what;
    std::vector<float> values;
    float expected;
    float sequential;
  };
  const Case cases[] = {
      {"7 values: one by one", big_then_ones(0, 6), 16777216.0f, 16777216.0f},
      // r0 = 2^24, r1..r7 = 1: ((2^24+1)+2) + 4 = 2^24+6, + last 1 -> tie rounds to 2^24+8.
      {"9 values: accumulators then remainder", big_then_ones(0, 8), 16777224.0f, 16777216.0f},
      {"17 values: two blocks", big_then_ones(0, 16), 16777232.0f, 16777216.0f},
      {"136 values: split at 64", big_then_ones(64, 71), 16777342.0f, 16777280.0f},
      // Without the split the eight accumulators would give 16777390.
      {"200 values: split at 96", big_then_ones(0, 199), 16777404.0f, 16777216.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pairwise_sum_f32(c.values.data(), c.values.size()), c.expected) << c.what;
    float sequential = 0.0f;
    for (float v : c.values) sequential += v;
    EXPECT_EQ(sequential, c.sequential) << c.what;
  }
  EXPECT_EQ(test::bits_of(pairwise_sum_f32(nullptr, 0)), 0u) << "empty sum is +0.0";
}

TEST(PairwiseSum, DoubleUsesTheSameScheme) {
  const double big = 9007199254740992.0;  // 2^53
  std::vector<double> nine(9, 1.0);
  nine[0] = big;
  // ((2^53+1)+2) + 4 = 2^53+6, + 1 -> tie rounds to 2^53+8.
  EXPECT_EQ(pairwise_sum(nine.data(), nine.size()), big + 8.0);
  std::vector<double> split(136, 1.0);
  split[64] = big;
  // Python: pairwise over 64 ones (64.0) + pairwise over [2^53] + 71 ones.
  EXPECT_EQ(pairwise_sum(split.data(), split.size()), 9007199254741118.0);
}

TEST(ByteEntropy, TermsInOrderOfFirstOccurrenceDividedByLn2) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    double expected;
  };
  // 0x02 once, 0x01 seven times, 0x00 fourteen times. Python:
  //   H = 0.0; for c in (1, 7, 14): p = c / 22.0; H = H - (math.log(p) / 0.6931471805599453) * p
  // gives 0x1.24b0a04f7f85ep+0; the same terms in byte-value order end in ...85dp+0 and
  // math.log2 in ...85cp+0.
  std::vector<uint8_t> mixed = {2};
  mixed.insert(mixed.end(), 7, 1);
  mixed.insert(mixed.end(), 14, 0);
  const Case cases[] = {
      {"empty", {}, 0.0},
      {"one value", bytes_of("aaaa"), 0.0},
      {"two equal halves", bytes_of("abab"), 1.0},
      {"four equal quarters", bytes_of("abcdabcd"), 2.0},
      {"first occurrence order", mixed, 0x1.24b0a04f7f85ep+0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byte_entropy(c.bytes.data(), c.bytes.size()), c.expected) << c.what;
  }
}

TEST(FeatureText, LowerCasesOnlyAsciiLetters) {
  EXPECT_EQ(to_lower_ascii("AbZ@[`{\xC0\xFF 09"), "abz@[`{\xC0\xFF 09");
  EXPECT_EQ(to_lower_ascii(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(FeatureText, WordBoundary) {
  struct Case {
    const char* text;
    size_t pos;
    bool expected;
  };
  const Case cases[] = {
      {"ab", 0, true},                         // nothing before, word at
      {"ab", 1, false},                        // word on both sides
      {"ab", 2, true},                         // word before, nothing at
      {"a b", 1, true},                        // word before, space at
      {" b", 0, false},                        // nothing before, space at
      {"_x", 1, false},                        // underscore is a word character
      {"-x", 1, true},        {"", 0, false},  // nothing on either side
      {"a", 5, false},                         // past the end: no character before or at
      {"\xC3\xA9x", 2, true},                  // bytes above 0x7F are not word characters
  };
  for (const Case& c : cases) {
    const std::string text(c.text);
    EXPECT_EQ(is_word_boundary(text.data(), text.size(), c.pos), c.expected)
        << '"' << c.text << "\" at " << c.pos;
  }
}

}  // namespace
}  // namespace ember
