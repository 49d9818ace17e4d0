#include <algorithm>
#include <cmath>

#include "features/feature_math.hpp"
#include "features/internal/feature_groups.hpp"

namespace ember::internal {
namespace {

constexpr size_t kWindow = 2048;
constexpr size_t kStep = 1024;
constexpr size_t kLevels = 16;
constexpr size_t kNibbles = 16;
/// 1 / 2048: every window, also a short whole-buffer block, is scaled as 2048 bytes.
constexpr float kWindowScale = 0x1p-11f;

/// Appends `count` values normalised by their two-halves pairwise sum, in float.
void append_normalised(std::vector<float>& out, const float* values, size_t count) {
  const size_t half = count / 2;
  const float total =
      pairwise_sum_f32(values, half) + pairwise_sum_f32(values + half, count - half);
  for (size_t i = 0; i < count; ++i) out.push_back(values[i] / total);
}

static_assert(kWindow == 2 * kStep, "windows are summed from two steps");

/// Entropy level 0 to 15 of one block's upper-nibble counts.
size_t entropy_level(const uint64_t (&nibbles)[kNibbles]) {
  float terms[kNibbles];
  size_t n = 0;
  for (uint64_t c : nibbles) {
    if (c == 0) continue;
    const float p = static_cast<float>(c) * kWindowScale;
    terms[n++] = ::log2f(p) * (-p);
  }
  const float h = pairwise_sum_f32(terms, n);
  const float scaled = (h + h) + (h + h);
  // An entropy of exactly 4 bits scales to 16, which shares the top level.
  const int level = static_cast<int>(scaled);
  if (level < 0) return 0;
  return static_cast<size_t>(level) >= kLevels ? kLevels - 1 : static_cast<size_t>(level);
}

void count_nibbles(const uint8_t* data, size_t size, uint64_t (&nibbles)[kNibbles]) {
  // Four lanes keep runs of one nibble from serialising on a single counter.
  uint32_t lanes[4][kNibbles] = {};
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    ++lanes[0][data[i] >> 4];
    ++lanes[1][data[i + 1] >> 4];
    ++lanes[2][data[i + 2] >> 4];
    ++lanes[3][data[i + 3] >> 4];
  }
  for (; i < size; ++i) ++lanes[0][data[i] >> 4];
  for (size_t b = 0; b < kNibbles; ++b)
    nibbles[b] = lanes[0][b] + lanes[1][b] + lanes[2][b] + lanes[3][b];
}

}  // namespace

void append_byte_histogram(std::vector<float>& out, const ByteCounts& counts) {
  float values[256];
  for (size_t i = 0; i < 256; ++i) values[i] = static_cast<float>(counts[i]);
  append_normalised(out, values, 256);
}

void append_byte_entropy_histogram(std::vector<float>& out, const uint8_t* data, size_t size) {
  // 64-bit cells: a level row gains up to twice the buffer size.
  uint64_t matrix[kLevels][kNibbles] = {};
  auto add_block = [&matrix](const uint64_t(&nibbles)[kNibbles]) {
    uint64_t(&row)[kNibbles] = matrix[entropy_level(nibbles)];
    for (size_t b = 0; b < kNibbles; ++b) row[b] += nibbles[b];
  };
  if (size < kWindow) {
    uint64_t nibbles[kNibbles] = {};
    count_nibbles(data, size, nibbles);
    add_block(nibbles);
  } else {
    // Windows start every kStep bytes and span two steps, so each window's
    // counts are the sum of two step counts: every byte is counted once, and
    // the counts are exactly those of counting each window on its own.
    uint64_t previous[kNibbles] = {};
    count_nibbles(data, kStep, previous);
    for (size_t start = 0; start + kWindow <= size; start += kStep) {
      uint64_t next[kNibbles] = {};
      count_nibbles(data + start + kStep, kStep, next);
      uint64_t window[kNibbles];
      for (size_t b = 0; b < kNibbles; ++b) window[b] = previous[b] + next[b];
      add_block(window);
      std::copy(std::begin(next), std::end(next), std::begin(previous));
    }
  }

  float values[kLevels * kNibbles];
  for (size_t r = 0; r < kLevels; ++r) {
    for (size_t b = 0; b < kNibbles; ++b)
      values[r * kNibbles + b] = static_cast<float>(matrix[r][b]);
  }
  append_normalised(out, values, kLevels * kNibbles);
}

}  // namespace ember::internal
