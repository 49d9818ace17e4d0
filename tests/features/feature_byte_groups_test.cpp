/*
 * Checks the first groups of the feature vector: the general values, the byte histogram and the
 * matrix of window entropy against upper nibble. Each test builds a small buffer, runs the whole
 * of extract_features on it and looks only at its own slice, found through the feature_offset
 * constants. Floats are compared exactly, so a change in rounding or in the order of operations
 * shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "feature_test_util.hpp"
#include "features/feature_vector.hpp"

namespace ember {
namespace {

using namespace std::string_view_literals;
using test::bytes_of;

using feature_offset::kByteEntropy;
constexpr size_t kHistogram = feature_offset::kByteHistogram;

TEST(GeneralGroup, SizeEntropyAndLeadingBytes) {
  // Three distinct bytes: entropy log2(3) in double = 1.584962500721156, which
  // rounds to the float 0x1.95c01ap+0.
  const std::vector<float> v = extract_features(bytes_of("MZ\x90"), nullptr);
  // Stops the test here if the vector is short, since the loop below indexes it unchecked.
  ASSERT_EQ(v.size(), kFeatureCount);
  // The last four values are the leading bytes of the file; the buffer has only three, so the
  // fourth reads as 0.
  const float expected[7] = {3.0f, 0x1.95c01ap+0f, 0.0f, 77.0f, 90.0f, 144.0f, 0.0f};
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(v[i], expected[i]) << "value " << i;
}

TEST(ByteHistogram, CountsOverTheirFloatSum) {
  const std::vector<float> v = extract_features(bytes_of("abca"), nullptr);
  for (size_t i = 0; i < 256; ++i) {
    if (i != 'a' && i != 'b' && i != 'c') {
      EXPECT_EQ(v[kHistogram + i], 0.0f) << i;
    }
  }
  EXPECT_EQ(v[kHistogram + 'a'], 0.5f);
  EXPECT_EQ(v[kHistogram + 'b'], 0.25f);
  EXPECT_EQ(v[kHistogram + 'c'], 0.25f);

  // The `sv` suffix keeps the length of the literal; as a plain C string it would end at the
  // leading NUL.
  const std::vector<float> thirds = extract_features(bytes_of("\x00\x7f\xff"sv), nullptr);
  for (size_t i : {0, 0x7f, 0xff}) EXPECT_EQ(thirds[kHistogram + i], 1.0f / 3.0f) << i;
}

TEST(ByteHistograms, EmptyBufferGivesNotANumber) {
  FileFacts facts;
  const std::vector<float> v = extract_features({}, &facts);
  ASSERT_EQ(v.size(), kFeatureCount);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(v[i], 0.0f) << i;
  // Both histograms divide by a total of zero here, giving 0/0. The check uses isnan because NaN
  // compares unequal even to itself.
  for (size_t i = kHistogram; i < feature_offset::kStrings; ++i) EXPECT_TRUE(std::isnan(v[i])) << i;
  for (size_t i = feature_offset::kStrings; i < kFeatureCount; ++i) EXPECT_EQ(v[i], 0.0f) << i;
  EXPECT_EQ(facts.entropy, 0.0);
}

/// `count` bytes cycling through the 16 upper nibbles.
std::vector<uint8_t> nibble_spread(size_t count) {
  std::vector<uint8_t> bytes(count);
  // The low nibble stays 0, and a `count` divisible by 16 fills all 16 bins equally.
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i % 16) << 4);
  return bytes;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> repeat(uint8_t value, size_t count) {
  return std::vector<uint8_t>(count, value);
}

// Matrix cell (level, nibble) sits at 263 + 16 * level + nibble. Levels by hand:
// p = count / 2048 even for a short block; 16 bins of p = 1/32 give 2.5 bits
// (level 10), of 1/64 give 1.5 bits (level 6), of 1/16 give 4 bits (level 16,
// stored as 15). A window of 1088 NUL bytes and 15 x 64 others has
// 0.53125 * 0.912537 + 15 * 5/32 = 2.8285 bits: level 11. Three bins of 1000, 1000
// and 48 give 1.137 bits: level 4.
TEST(ByteEntropyHistogram, WindowsAndLevels) {
  // `index` counts from the start of the matrix as 16 * level + nibble, so 176 is level 11, nibble
  // 0.
  struct Cell {
    size_t index;
    float value;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<Cell> nonzero;
  };
  // One full level with the same share in all 16 nibbles; 0.0625 is 1/16.
  auto row = [](size_t level, float value) {
    std::vector<Cell> cells;
    for (size_t b = 0; b < 16; ++b) cells.push_back({16 * level + b, value});
    return cells;
  };
  // Expected for 3072 bytes: the window at 0 holds 2048 NULs (level 0), the one at 1024 holds 1024
  // NULs and 64 bytes of each nibble, so nibble 0 counts 1024 + 64 = 1088. Both windows add up to
  // 4096, the divisor.
  std::vector<Cell> two_windows = {{0, 0.5f}, {176, 1088.0f / 4096.0f}};
  for (size_t b = 1; b < 16; ++b) two_windows.push_back({176 + b, 64.0f / 4096.0f});

  const Case cases[] = {
      {"1024 bytes, one short block", nibble_spread(1024), row(10, 0.0625f)},
      {"512 bytes scaled as 2048", nibble_spread(512), row(6, 0.0625f)},
      {"4 bits clamp to level 15", nibble_spread(2048), row(15, 0.0625f)},
      {"2047 NUL bytes: one block", repeat(0, 2047), {{0, 1.0f}}},
      {"7 mixed bytes: the tail past the last four counts too",
       {0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0xF7},
       {{0, 1.0f / 7}, {1, 1.0f / 7}, {2, 1.0f / 7}, {3, 1.0f / 7}, {4, 1.0f / 7}, {5, 1.0f / 7},
        {15, 1.0f / 7}}},
      {"3071 bytes: one window at 0", concat(repeat(0, 2048), nibble_spread(1023)), {{0, 1.0f}}},
      {"3072 bytes: windows at 0 and 1024", concat(repeat(0, 2048), nibble_spread(1024)),
       two_windows},
      {"uneven bins",
       concat(concat(repeat(0x00, 1000), repeat(0x10, 1000)), repeat(0x20, 48)),
       {{64, 1000.0f / 2048.0f}, {65, 1000.0f / 2048.0f}, {66, 48.0f / 2048.0f}}},
  };
  for (const Case& c : cases) {
    const std::vector<float> v = extract_features(c.bytes, nullptr);
    // Starts from zeros so that all 256 cells are checked and a count in a wrong cell is noticed
    // too.
    std::vector<float> expected(256, 0.0f);
    for (const Cell& cell : c.nonzero) expected[cell.index] = cell.value;
    for (size_t i = 0; i < 256; ++i) {
      EXPECT_EQ(v[kByteEntropy + i], expected[i]) << c.what << ", cell " << i;
    }
  }
}

}  // namespace
}  // namespace ember
