/*
 * Scores a feature vector against loaded trees. Each tree is walked from its root, a categorical
 * or numerical test choosing the child, until a negative link names a leaf; the leaf values are
 * then summed, optionally averaged, and for binary objectives turned into a probability. Nothing
 * is modified, and list indexes go unchecked because loading has validated the trees.
 */
#include <cmath>
#include <cstddef>
#include <string_view>

#include "ai/internal/truncate.hpp"
#include "ai/model.hpp"

namespace ai {
namespace {

/// Features within ±1e-35 (the nearest floats) count as zero for the zero
/// missing-value type.
constexpr float kZeroBound = 1e-35f;

bool categorical_goes_left(const Tree& tree, size_t node, float feature) {
  if (std::isnan(feature)) return false;
  const int32_t category = internal::truncate_to_int(feature);
  if (category < 0) return false;
  // The loader has checked the set index and that its words lie inside cat_threshold.
  const size_t set = static_cast<size_t>(internal::truncate_to_int(tree.threshold[node]));
  const int32_t first = tree.cat_boundaries[set];
  const int32_t words = tree.cat_boundaries[set + 1] - first;
  // Category 37 gives word 1 and bit 5. A category beyond the set's last word is not a member and
  // goes right.
  const int32_t word = category >> 5;
  return word < words &&
         ((tree.cat_threshold[static_cast<size_t>(first + word)] >> (category & 31)) & 1u) != 0;
}

bool numerical_goes_left(const Tree& tree, size_t node, float feature) {
  const uint8_t type = tree.decision_type[node];
  const int missing_type = (type >> 2) & 3;
  const bool default_left = (type & 2) != 0;
  double value = feature;
  // With missing types 0 and 3 a NaN is compared as 0.0; types 1 and 2 take the default side. A
  // decision type of 10, binary 1010, means type 2 with default left.
  if (std::isnan(value)) {
    if (missing_type == 1 || missing_type == 2) return default_left;
    value = 0.0;
  } else if (missing_type == 1 && feature >= -kZeroBound && feature <= kZeroBound) {
    return default_left;
  }
  return value <= tree.threshold[node];
}

}  // namespace

double Tree::predict(const float* features) const {
  if (num_leaves <= 1) return leaf_value.empty() ? 0.0 : leaf_value[0];
  int32_t node = 0;
  while (node >= 0) {
    const size_t at = static_cast<size_t>(node);
    const float feature = features[split_feature[at]];
    const bool left = (decision_type[at] & 1) ? categorical_goes_left(*this, at, feature)
                                              : numerical_goes_left(*this, at, feature);
    node = left ? left_child[at] : right_child[at];
  }
  // The loop ends on a negative link: -1 is leaf 0, -3 is leaf 2.
  return leaf_value[static_cast<size_t>(~node)];
}

double Model::raw_score(const float* features) const {
  double sum = 0.0;
  for (const Tree& tree : trees) sum += tree.predict(features);
  if (average_output && !trees.empty()) sum /= static_cast<double>(trees.size());
  return sum;
}

double Model::predict_proba(const float* features) const {
  const double raw = raw_score(features);
  if (!std::string_view(objective).starts_with("binary")) return raw;
  return 1.0 / (std::exp(-sigmoid * raw) + 1.0);
}

}  // namespace ai
