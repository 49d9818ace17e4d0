#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace ember::internal {

/// Answers "which is the first range, in list order, that holds x?" in
/// logarithmic time for a fixed list of half-open ranges, so that lookups over
/// thousands of overlapping sections give the same answer as a linear scan.
class FirstCoverIndex {
 public:
  /// Indexes `ranges` ([start, end), in list order); empty ranges hold nothing.
  void build(const std::vector<std::pair<int64_t, int64_t>>& ranges);

  /// Position in the list of the first range holding `x`, or -1.
  int first_containing(int64_t x) const;

 private:
  /// Sorted distinct range ends; elementary interval k is [bounds[k], bounds[k + 1]).
  std::vector<int64_t> bounds_;
  /// First covering range of each elementary interval, -1 for none.
  std::vector<int> first_;
};

}  // namespace ember::internal
