#include "foundation/byte_counts.hpp"

namespace av {

ByteCounts count_bytes(const uint8_t* bytes, size_t count) {
  // Four interleaved tables keep repeated bytes from serialising on one counter.
  std::array<std::array<uint64_t, 256>, 4> lanes{};
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    ++lanes[0][bytes[i]];
    ++lanes[1][bytes[i + 1]];
    ++lanes[2][bytes[i + 2]];
    ++lanes[3][bytes[i + 3]];
  }
  for (; i < count; ++i) ++lanes[0][bytes[i]];
  ByteCounts total{};
  for (size_t v = 0; v < 256; ++v) total[v] = lanes[0][v] + lanes[1][v] + lanes[2][v] + lanes[3][v];
  return total;
}

}  // namespace av
