#include "features/feature_hasher.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ember {
namespace {

// Published MurmurHash3_x86_32 vectors ("", "hello", the fox sentence, seed 1 of
// "") and the tail lengths 1 to 5 from an independent Python implementation of
// the reference algorithm.
TEST(Murmur3, KnownVectors) {
  struct Case {
    std::string text;
    uint32_t seed;
    uint32_t expected;
  };
  const Case cases[] = {
      {"", 0, 0x00000000u},
      {"", 1, 0x514E28B7u},
      {"a", 0, 0x3C2569B2u},
      {"ab", 0, 0x9BBFD75Fu},
      {"abc", 0, 0xB3DD93FAu},
      {"abcd", 0, 0x43ED676Au},
      {"abcde", 0, 0xE89B9AF6u},
      {"hello", 0, 0x248BFA47u},
      {"The quick brown fox jumps over the lazy dog", 0, 0x2E4FF723u},
      {"\xFF\xFE\xFD", 0x9747B28Cu, 0x3831DB5Au},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(murmur3_x86_32(c.text.data(), c.text.size(), c.seed), c.expected) << c.text;
  }
}

size_t nonzero_bin(const FeatureHasher& h) {
  for (size_t i = 0; i < h.bins.size(); ++i) {
    if (h.bins[i] != 0.0) return i;
  }
  return h.bins.size();
}

// Bins are |h| mod n of the signed hash; "aaaiTBFZ" hashes to 0x80000000 (found
// by inverting the hash's last block in Python), whose bin is 2^31 mod n.
TEST(FeatureHasher, BinsAndSigns) {
  struct Case {
    const char* text;
    int32_t bins;
    size_t bin;
    double alternate_value;  // what add() puts there with alternate signs
  };
  const Case cases[] = {
      {"hello", 50, 1, 1.0},                                       // 613153351 mod 50
      {"hello", 1024, 583, 1.0}, {"kernel32.dll", 256, 117, 1.0},  // 814237301 mod 256
      {".text", 50, 41, -1.0},                                     // hash 0x82F3C2A3 = -2097954141
      {".text", 10, 1, -1.0},    {"aaaiTBFZ", 50, 48, -1.0},      {"aaaiTBFZ", 10, 8, -1.0},
      {"aaaiTBFZ", 32, 0, -1.0}, {"aaaiTBFZ", 128, 0, -1.0},      {"aaaiTBFZ", 1024, 0, -1.0},
      {"", 50, 0, 1.0},  // hash 0
  };
  for (const Case& c : cases) {
    FeatureHasher plain(c.bins, false);
    plain.add(c.text);
    ASSERT_EQ(plain.bins.size(), static_cast<size_t>(c.bins));
    EXPECT_EQ(nonzero_bin(plain), c.bin) << c.text << " in " << c.bins;
    EXPECT_EQ(plain.bins[c.bin], 1.0) << c.text << " without alternate signs";

    FeatureHasher signed_bins(c.bins, true);
    signed_bins.add(c.text);
    EXPECT_EQ(signed_bins.bins[c.bin], c.alternate_value) << c.text;
  }
}

TEST(FeatureHasher, PairsAccumulateAndConvertOnAppend) {
  FeatureHasher h(50, true);
  h.add_pair(".text", 0.1);  // negative hash: subtracts
  h.add_pair(".text", 0.2);
  h.add_pair("hello", 1e-50);  // non-zero double, zero once converted to float
  EXPECT_EQ(h.bins[41], -0.1 - 0.2);
  EXPECT_EQ(h.bins[1], 1e-50);

  std::vector<float> out = {7.0f};
  h.append_to(out);
  ASSERT_EQ(out.size(), 51u);
  EXPECT_EQ(out[0], 7.0f);
  EXPECT_EQ(out[1 + 41], static_cast<float>(-0.1 - 0.2));
  EXPECT_EQ(out[1 + 1], 0.0f);

  FeatureHasher plain(50, false);
  plain.add_pair(".text", 2.5);
  EXPECT_EQ(plain.bins[41], 2.5);
}

}  // namespace
}  // namespace ember
