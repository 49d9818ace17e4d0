/*
 * Tests that tree_fault names the right defect in a decision tree whose node lists, child links,
 * feature indices or category sets are damaged, and returns None for a usable one. A table of
 * small edits, each made to a fresh copy of one valid tree, covers faults that a single change can
 * cause. Two trees built apart cover what the table does not: nodes that no path from the root
 * reaches, and a constant tree, where only the leaf values count.
 */
#include "ai/internal/tree_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "support/avm_builder.hpp"

namespace ai::internal {
namespace {

/// The support tree: a categorical root over feature 1 and a numerical node
/// over feature 0.
Tree valid_tree() { return av::test::categorical_tree({0.1, 0.2, 0.3}); }

// Inclusive bound: the valid tree splits on features 0 and 1, so 1 must pass and 2 is the first
// index refused.
constexpr int32_t kMaxFeature = 1;

TEST(TreeRules, EachFaultIsFound) {
  struct Case {
    const char* what;
    std::function<void(Tree&)> change;
    TreeFault expected;
    // Rows that leave this out get the bound that suits the valid tree. With -1 even feature 0 is
    // out of range, so that row needs no change to the tree.
    int32_t max_feature_idx = kMaxFeature;
  };
  // A child of zero or more is a node index; a negative one is the bitwise complement of a leaf
  // index. So -1 is leaf 0, and ~3 is leaf 3, one past the last of the three leaves.
  const Case cases[] = {
      {"valid", [](Tree&) {}, TreeFault::None},
      {"empty category set",
       [](Tree& t) {
         // Start and end are equal, so the set spans no words, which is allowed.
         t.cat_boundaries = {1, 1};
       },
       TreeFault::None},
      {"set index truncated from 0.9", [](Tree& t) { t.threshold[0] = 0.9; }, TreeFault::None},
      {"no leaves", [](Tree& t) { t.num_leaves = 0; }, TreeFault::NoLeaves},
      {"negative leaf count", [](Tree& t) { t.num_leaves = -5; }, TreeFault::NoLeaves},
      {"leaf value missing", [](Tree& t) { t.leaf_value.pop_back(); },
       TreeFault::LeafCountMismatch},
      {"extra split feature", [](Tree& t) { t.split_feature.push_back(0); },
       TreeFault::NodeCountMismatch},
      {"threshold missing", [](Tree& t) { t.threshold.pop_back(); }, TreeFault::NodeCountMismatch},
      {"decision type missing", [](Tree& t) { t.decision_type.pop_back(); },
       TreeFault::NodeCountMismatch},
      {"left child missing", [](Tree& t) { t.left_child.pop_back(); },
       TreeFault::NodeCountMismatch},
      {"right child missing", [](Tree& t) { t.right_child.pop_back(); },
       TreeFault::NodeCountMismatch},
      {"feature above the highest index", [](Tree& t) { t.split_feature[1] = 2; },
       TreeFault::FeatureOutOfRange},
      {"negative feature", [](Tree& t) { t.split_feature[1] = -1; }, TreeFault::FeatureOutOfRange},
      {"no highest feature index", [](Tree&) {}, TreeFault::FeatureOutOfRange, -1},
      {"left child equal to the node count", [](Tree& t) { t.left_child[0] = 2; },
       TreeFault::ChildOutOfRange},
      {"leaf equal to the leaf count", [](Tree& t) { t.right_child[1] = ~3; },
       TreeFault::ChildOutOfRange},
      {"leaf from the minimum int", [](Tree& t) { t.right_child[1] = INT32_MIN; },
       TreeFault::ChildOutOfRange},
      {"category set past the boundaries", [](Tree& t) { t.threshold[0] = 1.0; },
       TreeFault::CategorySetOutOfRange},
      {"negative category set", [](Tree& t) { t.threshold[0] = -1.0; },
       TreeFault::CategorySetOutOfRange},
      {"NaN category set", [](Tree& t) { t.threshold[0] = std::nan(""); },
       TreeFault::CategorySetOutOfRange},
      {"category set beyond the int range", [](Tree& t) { t.threshold[0] = 4294967296.0; },
       TreeFault::CategorySetOutOfRange},
      {"set ending past the words",
       [](Tree& t) {
         t.cat_boundaries = {0, 2};
       },
       TreeFault::CategoryWordsOutOfRange},
      {"set starting before the words",
       [](Tree& t) {
         t.cat_boundaries = {-1, 1};
       },
       TreeFault::CategoryWordsOutOfRange},
      {"set ending before it starts",
       [](Tree& t) {
         // Both offsets are acceptable on their own; only their order is wrong.
         t.cat_boundaries = {1, 0};
       },
       TreeFault::CategoryWordsOutOfRange},
      {"link back to the root", [](Tree& t) { t.left_child[1] = 0; }, TreeFault::NodeReachedTwice},
      {"node linked to itself", [](Tree& t) { t.right_child[1] = 1; }, TreeFault::NodeReachedTwice},
      {"leaf reached twice", [](Tree& t) { t.left_child[1] = -1; }, TreeFault::NodeReachedTwice},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that one row's damage cannot hide or cause the fault of the
    // next.
    Tree tree = valid_tree();
    c.change(tree);
    EXPECT_EQ(tree_fault(tree, c.max_feature_idx), c.expected) << c.what;
  }
}

TEST(TreeRules, DetachedCycleLeavesLeavesUnreached) {
  // Root -> leaves 0 and 1; nodes 1 and 2 point at each other and at leaves 2
  // and 3. Every link is in range and no node is reached twice from the root.
  Tree tree;
  // Four leaves go with three nodes, so the count checks pass and the links decide the result.
  tree.num_leaves = 4;
  tree.split_feature = {0, 0, 0};
  tree.threshold = {0.0, 0.0, 0.0};
  tree.decision_type = {0, 0, 0};
  // Node 1 leads to node 2 and leaf 2, node 2 back to node 1 and leaf 3. A walk from node 0 ends
  // at leaves 0 and 1 and never meets the cycle.
  tree.left_child = {-1, 2, 1};
  tree.right_child = {-2, -3, -4};
  tree.leaf_value = {1, 2, 3, 4};
  EXPECT_EQ(tree_fault(tree, 0), TreeFault::NodeUnreachable);
}

TEST(TreeRules, ConstantTreesNeedOnlyTheirLeaf) {
  Tree tree = av::test::constant_tree(0.25);
  // Node lists of a constant tree are never used, so they are not checked.
  tree.split_feature = {99};
  // Two left children against one split feature, both far out of range: in a tree with splits this
  // would be a fault.
  tree.left_child = {7, 8};
  // The bound of -1 allows no feature at all, yet a constant tree passes because it reads none.
  EXPECT_EQ(tree_fault(tree, -1), TreeFault::None);
  tree.leaf_value.clear();
  EXPECT_EQ(tree_fault(tree, -1), TreeFault::LeafCountMismatch);
}

}  // namespace
}  // namespace ai::internal
