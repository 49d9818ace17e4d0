/*
 * Computes the entropy of byte ranges of one buffer while bounding the total reading when many
 * ranges are asked for. A repeated range is answered from the memo. A new one is read directly,
 * from whichever side is smaller, while a byte budget lasts. After that a block index is built
 * once, and each later range costs at most two partial blocks plus fixed work per byte value.
 * Callers must keep offset + length within the buffer.
 */
#include "features/internal/range_entropy.hpp"

#include <algorithm>
#include <array>

#include "features/feature_math.hpp"

namespace ember::internal {
// The bytes are not copied, so data must outlive this object. The counts in whole must cover
// exactly these size bytes, since complement_entropy subtracts from them.
RangeEntropy::RangeEntropy(const uint8_t* data, size_t size, const ByteCounts& whole)
    : data_(data), size_(size), whole_(whole) {}

double RangeEntropy::entropy(size_t offset, size_t length) {
  const auto key = std::make_pair(offset, length);
  if (const auto it = memo_.find(key); it != memo_.end()) return it->second;

  // Reading the smaller side: the range itself, or what lies outside it.
  const bool via_complement = length > size_ / 2;
  // With a size of 1000, a range of 900 bytes counts as 100 here, the bytes outside it.
  const size_t work = via_complement ? size_ - length : length;
  double result;
  if (!indexed() && direct_bytes_ + work <= kDirectBudgetBuffers * size_ + kBlock) {
    size_t walked = 0;
    result = via_complement ? complement_entropy(offset, length, &walked)
                            : byte_entropy(data_ + offset, length);
    // The complement still walks the range up to the value that occurs last,
    // which may be most of it: a crafted table of nearly whole ranges must pay for that.
    direct_bytes_ += work + walked;
  } else {
    if (!indexed()) build_index();
    result = indexed_entropy(offset, length);
  }
  memo_.emplace(key, result);
  return result;
}

double RangeEntropy::complement_entropy(size_t offset, size_t length, size_t* walked) const {
  ByteCounts counts = whole_;
  const ByteCounts before = count_bytes(data_, offset);
  const ByteCounts after = count_bytes(data_ + offset + length, size_ - offset - length);
  for (size_t v = 0; v < 256; ++v) counts[v] -= before[v] + after[v];
  return entropy_from_counts(counts, data_ + offset, length, walked);
}

// prefix_[j] counts the blocks before j, so subtracting two rows gives the counts between them.
// next_block_[j] names the first block at or after j that holds a value, or the number of blocks
// if none does. It is filled from the back because each row falls back on the one after it.
void RangeEntropy::build_index() {
  const size_t blocks = (size_ + kBlock - 1) / kBlock;
  prefix_.assign(blocks + 1, ByteCounts{});
  first_.assign(blocks, {});
  next_block_.assign(blocks + 1, {});
  for (size_t j = 0; j < blocks; ++j) {
    const size_t begin = j * kBlock;
    const size_t end = std::min(size_, begin + kBlock);
    std::array<uint16_t, 256>& first = first_[j];
    first.fill(kAbsent);
    ByteCounts counts{};
    for (size_t i = begin; i < end; ++i) {
      const uint8_t b = data_[i];
      if (counts[b]++ == 0) first[b] = static_cast<uint16_t>(i - begin);
    }
    for (size_t v = 0; v < 256; ++v) prefix_[j + 1][v] = prefix_[j][v] + counts[v];
  }
  next_block_[blocks].fill(static_cast<uint32_t>(blocks));
  for (size_t j = blocks; j-- > 0;) {
    for (size_t v = 0; v < 256; ++v) {
      next_block_[j][v] =
          first_[j][v] != kAbsent ? static_cast<uint32_t>(j) : next_block_[j + 1][v];
    }
  }
}

double RangeEntropy::indexed_entropy(size_t offset, size_t length) const {
  if (length == 0) return 0.0;
  const size_t end = offset + length;
  // Whole blocks [first_whole, last_whole) lie inside the range; the parts
  // before and after them are read directly.
  const size_t first_whole = (offset + kBlock - 1) / kBlock;
  const size_t last_whole = end / kBlock;
  if (first_whole >= last_whole) return byte_entropy(data_ + offset, length);

  // If kBlock were 100, the range [150, 420) would have whole blocks 2 and 3, a head of 150 to 199
  // and a tail of 400 to 419.
  const size_t head_end = first_whole * kBlock;
  const size_t tail_begin = last_whole * kBlock;
  ByteCounts counts{};
  std::array<size_t, 256> first_at;
  first_at.fill(end);
  for (size_t i = offset; i < head_end; ++i) {
    if (counts[data_[i]]++ == 0) first_at[data_[i]] = i;
  }
  // Head, blocks and tail must be taken in this order, so that a zero count means the value has
  // not occurred earlier in the range. A next block at or past last_whole leaves the position for
  // the tail to settle.
  for (size_t v = 0; v < 256; ++v) {
    counts[v] += prefix_[last_whole][v] - prefix_[first_whole][v];
    if (first_at[v] == end) {
      const size_t block = next_block_[first_whole][v];
      if (block < last_whole) first_at[v] = block * kBlock + first_[block][v];
    }
  }
  for (size_t i = tail_begin; i < end; ++i) {
    if (counts[data_[i]]++ == 0) first_at[data_[i]] = i;
  }

  // Distinct values in order of first occurrence.
  std::array<uint8_t, 256> order;
  size_t distinct = 0;
  for (size_t v = 0; v < 256; ++v) {
    if (counts[v] != 0) order[distinct++] = static_cast<uint8_t>(v);
  }
  // No two values share a first position, so the order has no ties.
  std::sort(order.begin(), order.begin() + distinct,
            [&first_at](uint8_t a, uint8_t b) { return first_at[a] < first_at[b]; });
  return entropy_in_order(counts, order.data(), distinct, length);
}

}  // namespace ember::internal
