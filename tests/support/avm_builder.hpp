#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai/model.hpp"

namespace av::test {

/// Assembles "AVM1" model bytes field by field from the format's layout, so
/// tests can break any rule. The tree count defaults to the size of `trees`.
struct AvmBuilder {
  std::string magic = std::string("AVM1\0\0\0\1", 8);
  std::string name;
  std::string objective = "binary sigmoid:1";
  double sigmoid = 1.0;
  int32_t max_feature_idx = 3;
  int32_t num_class = 1;
  uint8_t average_output = 0;
  std::optional<uint32_t> tree_count;
  std::vector<ai::Tree> trees;
  std::string trailing;

  std::string build() const;
};

/// A tree of one leaf with `value`.
ai::Tree constant_tree(double value);

/// A tree of one numerical node on `feature`: left leaf `left_value` when the
/// feature is at most `threshold`, right leaf `right_value` otherwise.
ai::Tree stump(int32_t feature, double threshold, uint8_t decision_type, double left_value,
               double right_value);

/// A three-leaf tree over features 0 and 1. Root: categorical on feature 1
/// with set 0 = {0, 3} (one word 0x9), left leaf 0, right node 1. Node 1:
/// feature 0 <= 0.5 with the NaN missing type and default left (decision type
/// 10), left leaf 1, right leaf 2.
ai::Tree categorical_tree(std::vector<double> leaf_values);

/// Fails the calling test unless `a` and `b` agree field by field, doubles
/// compared by their bits (so NaN equals the same NaN).
void expect_same_model(const ai::Model& a, const ai::Model& b);

}  // namespace av::test
