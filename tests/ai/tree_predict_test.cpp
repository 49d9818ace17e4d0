#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ai/model.hpp"
#include "ai/model_test_values.hpp"
#include "support/avm_builder.hpp"

namespace ai {
namespace {

using av::test::constant_tree;
using av::test::stump;

using test::kNaN;
constexpr float kInf = std::numeric_limits<float>::infinity();

enum Side { kLeft, kRight };

const char* side_name(Side side) { return side == kLeft ? "left" : "right"; }

/// Which leaf of a one-node tree (left leaf 0.0, right leaf 1.0) `feature` reaches.
Side side_of(const Tree& tree, float feature) {
  const float features[1] = {feature};
  return tree.predict(features) == 0.0 ? kLeft : kRight;
}

TEST(TreeWalk, NumericalNodesFollowTheMissingValueType) {
  struct Case {
    const char* what;
    uint8_t decision_type;
    double threshold;
    float feature;
    Side expected;
  };
  const float above_half = std::nextafter(0.5f, 1.0f);
  const float above_zero_bound = std::nextafter(1e-35f, 1.0f);
  const Case cases[] = {
      // Missing type 0: NaN becomes 0.0 and is compared.
      {"equal to the threshold", 0, 0.5, 0.5f, kLeft},
      {"next float above the threshold", 0, 0.5, above_half, kRight},
      {"NaN compared as 0.0", 0, 0.5, kNaN, kLeft},
      {"NaN compared as 0.0, threshold below zero", 0, -1.0, kNaN, kRight},
      {"minus infinity", 0, 0.5, -kInf, kLeft},
      {"plus infinity", 0, 0.5, kInf, kRight},
      // 0.1f is slightly above the double 0.1: narrowing the threshold would send it left.
      {"threshold compared as a double", 0, 0.1, 0.1f, kRight},
      {"NaN threshold, zero feature", 0, std::nan(""), 0.0f, kRight},
      {"NaN threshold, minus infinity", 0, std::nan(""), -kInf, kRight},
      {"NaN threshold, NaN feature", 0, std::nan(""), kNaN, kRight},
      // Missing type 1 (zero), default left; the threshold would send zero right.
      {"zero type: 0.0 defaults", 6, -1.0, 0.0f, kLeft},
      {"zero type: -0.0 defaults", 6, -1.0, -0.0f, kLeft},
      {"zero type: 1e-36 defaults", 6, -1.0, 1e-36f, kLeft},
      {"zero type: -1e-36 defaults", 6, -1.0, -1e-36f, kLeft},
      {"zero type: 1e-35 defaults", 6, -1.0, 1e-35f, kLeft},
      {"zero type: -1e-35 defaults", 6, -1.0, -1e-35f, kLeft},
      {"zero type: next float above 1e-35 compared", 6, -1.0, above_zero_bound, kRight},
      {"zero type: 2e-35 compared", 6, -1.0, 2e-35f, kRight},
      {"zero type: NaN defaults", 6, -1.0, kNaN, kLeft},
      // Missing type 1, default right; the threshold would send zero left.
      {"zero type default right: 0.0", 4, 1.0, 0.0f, kRight},
      {"zero type default right: NaN", 4, 1.0, kNaN, kRight},
      {"zero type default right: 0.5 compared", 4, 1.0, 0.5f, kLeft},
      // Missing type 2 (NaN).
      {"NaN type default right: NaN", 8, 0.5, kNaN, kRight},
      {"NaN type default right: 0.0 compared", 8, 0.5, 0.0f, kLeft},
      {"NaN type default left: NaN", 10, -1.0, kNaN, kLeft},
      {"NaN type default left: 0.0 compared", 10, -1.0, 0.0f, kRight},
      // Missing type 3 behaves like 0, whatever the default bit says.
      {"type 3: NaN compared as 0.0", 14, -1.0, kNaN, kRight},
      {"type 3: 0.0 compared", 14, -1.0, 0.0f, kRight},
      {"type 3 default right: NaN compared as 0.0", 12, 0.5, kNaN, kLeft},
      // Bits above 3 are ignored.
      {"high bits ignored", 0xF0 | 6, -1.0, 0.0f, kLeft},
  };
  for (const Case& c : cases) {
    const Tree tree = stump(0, c.threshold, c.decision_type, 0.0, 1.0);
    EXPECT_EQ(side_name(side_of(tree, c.feature)), std::string(side_name(c.expected))) << c.what;
  }
}

Tree categorical_node(std::vector<int32_t> boundaries, std::vector<uint32_t> words, double set,
                      uint8_t decision_type = 1) {
  Tree tree = stump(0, set, decision_type, 0.0, 1.0);
  tree.cat_boundaries = std::move(boundaries);
  tree.cat_threshold = std::move(words);
  return tree;
}

TEST(TreeWalk, CategoricalNodesTestTheCategoryBit) {
  // One set of one word 0x9: categories 0 and 3.
  const Tree single = categorical_node({0, 1}, {0x9}, 0.0);
  // The same set with the default-left bit: categorical nodes ignore it.
  const Tree default_left = categorical_node({0, 1}, {0x9}, 0.0, 3);
  // Set 0 is word 0x1 (category 0); set 1 (chosen by threshold 1.7, truncated)
  // is words 0x0 and 0x8: category 35 only.
  const Tree second_set = categorical_node({0, 1, 3}, {0x1, 0x0, 0x8}, 1.7);
  struct Case {
    const char* what;
    const Tree* tree;
    float feature;
    Side expected;
  };
  const Case cases[] = {
      {"category 0", &single, 0.0f, kLeft},
      {"-0.5 truncates to 0", &single, -0.5f, kLeft},
      {"category 3", &single, 3.0f, kLeft},
      {"3.9 truncates to 3", &single, 3.9f, kLeft},
      {"category 1 not in the set", &single, 1.0f, kRight},
      {"negative category", &single, -1.0f, kRight},
      {"category 32 beyond the set's one word", &single, 32.0f, kRight},
      {"NaN", &single, kNaN, kRight},
      {"NaN with default left", &default_left, kNaN, kRight},
      // 2^32 would wrap to category 0 if converted modulo 2^32.
      {"2^32 is outside the int range", &single, 4294967296.0f, kRight},
      {"plus infinity", &single, kInf, kRight},
      {"minus infinity", &single, -kInf, kRight},
      {"category 35 in the second set", &second_set, 35.0f, kLeft},
      {"category 3 not in the second set", &second_set, 3.0f, kRight},
      {"category 0 is in the first set only", &second_set, 0.0f, kRight},
      {"category 64 beyond the second set's two words", &second_set, 64.0f, kRight},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(side_name(side_of(*c.tree, c.feature)), std::string(side_name(c.expected))) << c.what;
  }
}

TEST(TreeWalk, ConstantTreesAndDeeperWalks) {
  const float none[1] = {0.0f};
  EXPECT_EQ(constant_tree(0.25).predict(none), 0.25);
  Tree empty;
  EXPECT_EQ(empty.predict(none), 0.0) << "a constant tree without leaf values gives 0.0";

  // Root on feature 0 (<= 1): left is node 1 on feature 1 (<= 5: leaf 0 else
  // leaf 2); right is leaf 1.
  Tree tree;
  tree.num_leaves = 3;
  tree.split_feature = {0, 1};
  tree.threshold = {1.0, 5.0};
  tree.decision_type = {0, 0};
  tree.left_child = {1, -1};
  tree.right_child = {-2, -3};
  tree.leaf_value = {10.0, 20.0, 30.0};
  const float a[2] = {0.0f, 5.0f};
  const float b[2] = {0.0f, 6.0f};
  const float c[2] = {2.0f, 0.0f};
  EXPECT_EQ(tree.predict(a), 10.0);
  EXPECT_EQ(tree.predict(b), 30.0);
  EXPECT_EQ(tree.predict(c), 20.0);
}

Model model_of(std::vector<double> leaf_values, const std::string& objective,
               double sigmoid = 1.0) {
  Model model;
  model.objective = objective;
  model.sigmoid = sigmoid;
  for (double value : leaf_values) model.trees.push_back(constant_tree(value));
  return model;
}

TEST(ModelScore, RawScoreSumsOrAveragesInTreeOrder) {
  const float none[1] = {0.0f};
  Model four = model_of({0.25, 0.5, 0.75, 0.5}, "regression");
  EXPECT_EQ(four.raw_score(none), 2.0);
  four.average_output = true;
  EXPECT_EQ(four.raw_score(none), 0.5);

  Model empty = model_of({}, "regression");
  empty.average_output = true;
  EXPECT_EQ(empty.raw_score(none), 0.0);

  // One double accumulator in tree order: 1e16 + 1 rounds back to 1e16, so
  // the sum is 0; any other order or a wider accumulator gives 1.
  const Model ordered = model_of({1e16, 1.0, -1e16}, "regression");
  EXPECT_EQ(ordered.raw_score(none), 0.0);
}

TEST(ModelScore, ProbabilityAppliesTheLogisticFunctionToBinaryObjectives) {
  struct Case {
    const char* objective;
    double sigmoid;
    std::vector<double> leaves;
    double expected;  // 1 / (exp(-sigmoid * raw) + 1), by Python's math module
  };
  const Case cases[] = {
      {"binary sigmoid:1", 1.0, {0.0}, 0.5},
      {"binary sigmoid:1", 1.0, {}, 0.5},
      {"binary", 1.0, {1.5, 0.5}, 0.8807970779778823},
      {"binary sigmoid:2", 2.0, {1.0}, 0.8807970779778823},
      {"binary sigmoid:1", 0.5, {-0.75}, 0.40733340004593027},
      {"binaryfoo", 1.0, {0.25}, 0.5621765008857981},
      // Not beginning with "binary": the raw score comes back unchanged.
      {" binary", 1.0, {2.0}, 2.0},
      {"Binary", 1.0, {2.0}, 2.0},
      {"regression", 1.0, {2.0}, 2.0},
      {"", 1.0, {-3.5}, -3.5},
  };
  const float none[1] = {0.0f};
  for (const Case& c : cases) {
    const Model model = model_of(c.leaves, c.objective, c.sigmoid);
    EXPECT_DOUBLE_EQ(model.predict_proba(none), c.expected) << '"' << c.objective << '"';
  }
}

}  // namespace
}  // namespace ai
