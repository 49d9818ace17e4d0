#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "features/internal/byte_counts.hpp"

namespace ember::internal {

/// `byte_entropy` of many ranges of one buffer, with the same result bit for
/// bit as computing each range on its own. Equal ranges are computed once.
/// Once the bytes read for ranges add up to more than a few times the buffer (a
/// crafted section table can make 2048 sections overlap one large range), it
/// switches to a block index: per-block prefix counts for the value counts and
/// per-block first positions for the order of first occurrence, so that each
/// further range costs at most two partial blocks.
/// A range covering most of the buffer is counted through its complement,
/// from the whole buffer's counts.
class RangeEntropy {
 public:
  /// `whole` holds the counts of all of [data, data + size).
  RangeEntropy(const uint8_t* data, size_t size, const ByteCounts& whole);

  /// Entropy of [offset, offset + length); the range must lie inside the buffer.
  double entropy(size_t offset, size_t length);

  /// Whether the block index has been built (for tests).
  bool indexed() const { return !prefix_.empty(); }

 private:
  /// Bytes per index block.
  static constexpr size_t kBlock = 32 * 1024;
  /// Marks a value that a block does not hold; no in-block offset reaches it.
  static constexpr uint16_t kAbsent = 0xFFFF;
  static_assert(kBlock <= kAbsent);
  /// Bytes counted directly before switching to the index: this many buffers plus one block.
  static constexpr size_t kDirectBudgetBuffers = 4;

  void build_index();
  double indexed_entropy(size_t offset, size_t length) const;
  /// Entropy of a range from the whole buffer's counts minus those outside it;
  /// `walked` receives the bytes read inside the range for the order of first occurrence.
  double complement_entropy(size_t offset, size_t length, size_t* walked) const;

  const uint8_t* data_;
  size_t size_;
  const ByteCounts& whole_;
  size_t direct_bytes_ = 0;
  std::map<std::pair<size_t, size_t>, double> memo_;

  /// prefix_[j][v]: occurrences of v in blocks 0 to j - 1.
  std::vector<ByteCounts> prefix_;
  /// first_[j][v]: offset of v's first occurrence inside block j, or kAbsent.
  std::vector<std::array<uint16_t, 256>> first_;
  /// next_block_[j][v]: the first block at or after j that holds v, or the block count.
  std::vector<std::array<uint32_t, 256>> next_block_;
};

}  // namespace ember::internal
