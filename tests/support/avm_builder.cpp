/*
 * Serializes models to AVM1 bytes, makes small sample trees and compares two models. The build
 * method writes the fields as they stand, so counts and list lengths that contradict each other
 * reach the reader under test. The type of a field picks the put_item overload and with it the
 * width on disk, so changing a type in the structs changes the layout.
 */
#include "support/avm_builder.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <utility>

#include "foundation/endian.hpp"

namespace av::test {
namespace {

// The cast keeps the two's complement bits: a child index of -1 is written as FF FF FF FF.
void put_item(std::string& out, int32_t v) { append_le<uint32_t>(out, static_cast<uint32_t>(v)); }
void put_item(std::string& out, uint32_t v) { append_le<uint32_t>(out, v); }
void put_item(std::string& out, uint8_t v) { append_le<uint8_t>(out, v); }
void put_item(std::string& out, double v) { append_le<uint64_t>(out, std::bit_cast<uint64_t>(v)); }

template <class T>
void put_list(std::string& out, const std::vector<T>& list) {
  put_item(out, static_cast<uint32_t>(list.size()));
  for (const T& item : list) put_item(out, item);
}

// Comparing doubles directly would call a NaN different from itself and 0.0 equal to -0.0; their
// bits avoid both.
std::vector<uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<uint64_t> bits;
  for (const double value : values) bits.push_back(std::bit_cast<uint64_t>(value));
  return bits;
}

}  // namespace

std::string AvmBuilder::build() const {
  std::string out = magic;
  put_item(out, static_cast<uint32_t>(name.size()));
  out += name;
  put_item(out, static_cast<uint32_t>(objective.size()));
  out += objective;
  put_item(out, sigmoid);
  put_item(out, max_feature_idx);
  put_item(out, num_class);
  put_item(out, average_output);
  // An explicit count replaces the real one without changing how many trees follow.
  put_item(out, tree_count.value_or(static_cast<uint32_t>(trees.size())));
  for (const ai::Tree& tree : trees) {
    put_item(out, tree.num_leaves);
    put_list(out, tree.split_feature);
    put_list(out, tree.threshold);
    put_list(out, tree.decision_type);
    put_list(out, tree.left_child);
    put_list(out, tree.right_child);
    put_list(out, tree.leaf_value);
    put_list(out, tree.cat_boundaries);
    put_list(out, tree.cat_threshold);
  }
  return out + trailing;
}

ai::Tree constant_tree(double value) {
  ai::Tree tree;
  tree.num_leaves = 1;
  tree.leaf_value = {value};
  return tree;
}

ai::Tree stump(int32_t feature, double threshold, uint8_t decision_type, double left_value,
               double right_value) {
  ai::Tree tree;
  tree.num_leaves = 2;
  tree.split_feature = {feature};
  tree.threshold = {threshold};
  tree.decision_type = {decision_type};
  // A negative child names a leaf, counted from -1: -1 is leaf 0 and -2 is leaf 1.
  tree.left_child = {-1};
  tree.right_child = {-2};
  tree.leaf_value = {left_value, right_value};
  return tree;
}

// Needs three leaf values, in leaf order. Category 3 on feature 1 ends in leaf 0; category 1 goes
// on to node 1, where 0.5 on feature 0 ends in leaf 1 and 0.7 in leaf 2.
ai::Tree categorical_tree(std::vector<double> leaf_values) {
  ai::Tree tree;
  tree.num_leaves = 3;
  tree.split_feature = {1, 0};
  tree.threshold = {0.0, 0.5};
  tree.decision_type = {1, 10};
  tree.left_child = {-1, -2};
  tree.right_child = {1, -3};
  tree.leaf_value = std::move(leaf_values);
  tree.cat_boundaries = {0, 1};
  tree.cat_threshold = {0x9};
  return tree;
}

void expect_same_model(const ai::Model& a, const ai::Model& b) {
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.objective, b.objective);
  EXPECT_EQ(std::bit_cast<uint64_t>(a.sigmoid), std::bit_cast<uint64_t>(b.sigmoid));
  EXPECT_EQ(a.max_feature_idx, b.max_feature_idx);
  EXPECT_EQ(a.num_class, b.num_class);
  EXPECT_EQ(a.average_output, b.average_output);
  // Stops here on a mismatch, since the loop indexes both lists by the size of the first. This
  // leaves just this function; the calling test runs on.
  ASSERT_EQ(a.trees.size(), b.trees.size());
  for (size_t i = 0; i < a.trees.size(); ++i) {
    SCOPED_TRACE("tree " + std::to_string(i));
    const ai::Tree& x = a.trees[i];
    const ai::Tree& y = b.trees[i];
    EXPECT_EQ(x.num_leaves, y.num_leaves);
    EXPECT_EQ(x.split_feature, y.split_feature);
    EXPECT_EQ(bits_of(x.threshold), bits_of(y.threshold));
    EXPECT_EQ(x.decision_type, y.decision_type);
    EXPECT_EQ(x.left_child, y.left_child);
    EXPECT_EQ(x.right_child, y.right_child);
    EXPECT_EQ(bits_of(x.leaf_value), bits_of(y.leaf_value));
    EXPECT_EQ(x.cat_boundaries, y.cat_boundaries);
    EXPECT_EQ(x.cat_threshold, y.cat_threshold);
  }
}

}  // namespace av::test
