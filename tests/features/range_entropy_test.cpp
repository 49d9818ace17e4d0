#include "features/internal/range_entropy.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "features/feature_math.hpp"
#include "features/feature_vector.hpp"
#include "support/pe_builder.hpp"

namespace ember {
namespace {

/// 70000 NUL bytes, 70000 bytes of 1 and 2, then 160000 random bytes: values
/// first occur far into the buffer and in different blocks, so the order of
/// first occurrence (which changes the last bits) has to come from the index.
std::vector<uint8_t> layered_buffer() {
  std::vector<uint8_t> bytes(70000, 0);
  std::mt19937 rng(11);
  for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<uint8_t>(1 + rng() % 2));
  for (int i = 0; i < 160000; ++i) bytes.push_back(static_cast<uint8_t>(rng()));
  return bytes;
}

// Every range gives exactly what byte_entropy gives for it alone, before and
// after the switch to the block index, and repeated ranges too.
TEST(RangeEntropy, IndexedRangesMatchDirectOnes) {
  const std::vector<uint8_t> bytes = layered_buffer();
  const internal::ByteCounts whole = internal::count_bytes(bytes.data(), bytes.size());
  internal::RangeEntropy ranges(bytes.data(), bytes.size(), whole);
  std::mt19937 rng(5);
  for (int n = 0; n < 400; ++n) {
    const size_t a = rng() % bytes.size();
    const size_t b = rng() % bytes.size();
    const size_t offset = std::min(a, b);
    const size_t length = std::max(a, b) - offset;
    const double direct = byte_entropy(bytes.data() + offset, length);
    ASSERT_EQ(ranges.entropy(offset, length), direct) << offset << "+" << length;
    ASSERT_EQ(ranges.entropy(offset, length), direct) << "memoised " << offset << "+" << length;
  }
  EXPECT_TRUE(ranges.indexed()) << "400 ranges of 100 KB on average exceed the direct budget";
  // Ranges on block edges, inside one block and empty.
  for (auto [offset, length] : std::vector<std::pair<size_t, size_t>>{
           {0, bytes.size()}, {32768, 65536}, {32767, 65538}, {65536, 10}, {5, 0}, {0, 70001}}) {
    EXPECT_EQ(ranges.entropy(offset, length), byte_entropy(bytes.data() + offset, length))
        << offset << "+" << length;
  }
}

// Ranges that each leave out only a few bytes are cheap to count through their
// complement, but finding the order of first occurrence still walks them up to
// the value that occurs last: here the lone 0xFF in the middle, half the
// buffer. 2000 such ranges (a section table of that many entries ending a byte
// apart) would walk the buffer 1000 times over unless that walk is paid for
// from the direct budget, after which the block index answers.
TEST(RangeEntropy, NearlyWholeRangesStayCheap) {
  std::vector<uint8_t> bytes(1 << 20, 0);
  bytes[bytes.size() / 2] = 0xFF;
  const internal::ByteCounts whole = internal::count_bytes(bytes.data(), bytes.size());
  internal::RangeEntropy ranges(bytes.data(), bytes.size(), whole);
  for (size_t cut = 0; cut < 2000; ++cut) {
    const size_t length = bytes.size() - cut;
    const double entropy = ranges.entropy(0, length);
    if (cut % 250 == 0) {
      ASSERT_EQ(entropy, byte_entropy(bytes.data(), length)) << "range 0+" << length;
    }
  }
  EXPECT_TRUE(ranges.indexed()) << "the walks exceed the direct budget long before 2000 ranges";
}

// 2000 sections whose raw data all run to the end of one 1 MiB range, each
// starting 0x200 bytes later: counting each afresh would read about 1 GB. The
// range holds 0..255 cyclically, so every section's entropy is 8 bits.
TEST(RangeEntropy, OverlappingSectionsStayCheap) {
  constexpr uint32_t kContent = 0x20000;
  constexpr uint32_t kEnd = kContent + 0x100000;
  av::test::PeBuilder b;
  std::vector<uint8_t> content(kEnd - kContent);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i);
  b.at_offset(kContent, content);
  for (uint32_t k = 0; k < 2000; ++k) {
    av::test::PeSection& s = b.add_section("s", 0x1000 * (k + 1), {}, 0x40000040);
    s.pointer_to_raw_data = kContent + 0x200 * k;
    s.size_of_raw_data = kEnd - *s.pointer_to_raw_data;
    s.virtual_size = 0x1000;
  }
  FileFacts facts;
  const std::vector<float> v = extract_features(b.build(), &facts);
  ASSERT_TRUE(facts.is_pe);
  EXPECT_EQ(facts.num_sections, 2000);
  EXPECT_EQ(v[770 + 5], 8.0f) << "largest section entropy";
}

}  // namespace
}  // namespace ember
