/*
 * Decides whether a tree can be scored without bounds checks or endless walks. tree_fault compares
 * list sizes first, then has node_fault check the values of each internal node, and lastly has
 * shape_fault follow the links. The order matters, because each stage indexes lists using what the
 * earlier ones established. The first fault found is returned and the tree is never changed.
 */
#include "ai/internal/tree_rules.hpp"

#include <cstddef>
#include <vector>

#include "ai/internal/truncate.hpp"

namespace ai::internal {
namespace {

TreeFault node_fault(const Tree& tree, size_t node, int32_t max_feature_idx) {
  const size_t internal_nodes = static_cast<size_t>(tree.num_leaves) - 1;
  const int32_t feature = tree.split_feature[node];
  if (feature < 0 || feature > max_feature_idx) return TreeFault::FeatureOutOfRange;

  for (const int32_t child : {tree.left_child[node], tree.right_child[node]}) {
    // With three leaves, internal nodes are 0 and 1 and leaves are -1 to -3; child 2 is refused,
    // and so is -4, since ~-4 is 3.
    const bool valid =
        child >= 0 ? static_cast<size_t>(child) < internal_nodes : ~child < tree.num_leaves;
    if (!valid) return TreeFault::ChildOutOfRange;
  }

  if (tree.decision_type[node] & 1) {
    // Truncated the same way as in scoring, so the index checked is the index used. NaN and values
    // outside the int range become the minimum int and fail the negative test.
    const int32_t set = truncate_to_int(tree.threshold[node]);
    // The scorer reads cat_boundaries[set] and [set + 1].
    if (set < 0 || static_cast<size_t>(set) + 1 >= tree.cat_boundaries.size()) {
      return TreeFault::CategorySetOutOfRange;
    }
    const int32_t first = tree.cat_boundaries[set];
    const int32_t end = tree.cat_boundaries[static_cast<size_t>(set) + 1];
    // The scorer reads words first .. end - 1; a reversed or negative range
    // would send it outside cat_threshold.
    if (first < 0 || first > end || static_cast<size_t>(end) > tree.cat_threshold.size()) {
      return TreeFault::CategoryWordsOutOfRange;
    }
  }
  return TreeFault::None;
}

/// Walks the links from the root: every internal node but the root and every
/// leaf must be some node's child exactly once. Links that pass the range check
/// can still form a cycle, which would make scoring loop forever.
TreeFault shape_fault(const Tree& tree) {
  // Needs at least two leaves and child links already range-checked by node_fault, as both seen
  // lists are indexed directly by them.
  const size_t internal_nodes = static_cast<size_t>(tree.num_leaves) - 1;
  std::vector<bool> node_seen(internal_nodes, false);
  std::vector<bool> leaf_seen(static_cast<size_t>(tree.num_leaves), false);
  std::vector<int32_t> pending{0};
  // The root counts as seen from the start, so a link back to node 0 is caught like any other
  // repeat.
  node_seen[0] = true;
  size_t nodes_reached = 1;
  size_t leaves_reached = 0;
  while (!pending.empty()) {
    const size_t node = static_cast<size_t>(pending.back());
    pending.pop_back();
    for (const int32_t child : {tree.left_child[node], tree.right_child[node]}) {
      if (child >= 0) {
        if (node_seen[static_cast<size_t>(child)]) return TreeFault::NodeReachedTwice;
        node_seen[static_cast<size_t>(child)] = true;
        ++nodes_reached;
        // A node is pushed only when first seen, so the walk ends after at most num_leaves - 1
        // nodes, even if the links form a cycle.
        pending.push_back(child);
      } else {
        if (leaf_seen[static_cast<size_t>(~child)]) return TreeFault::NodeReachedTwice;
        leaf_seen[static_cast<size_t>(~child)] = true;
        ++leaves_reached;
      }
    }
  }
  // In a three-leaf tree whose root links straight to two leaves, the walk reaches one of two
  // nodes and two of three leaves, so the tree is refused.
  if (nodes_reached != internal_nodes || leaves_reached != leaf_seen.size()) {
    return TreeFault::NodeUnreachable;
  }
  return TreeFault::None;
}

}  // namespace

TreeFault tree_fault(const Tree& tree, int32_t max_feature_idx) {
  if (tree.num_leaves < 1) return TreeFault::NoLeaves;
  const size_t leaves = static_cast<size_t>(tree.num_leaves);
  if (tree.leaf_value.size() != leaves) return TreeFault::LeafCountMismatch;
  // A constant tree has no nodes to check, and scoring returns its leaf value without reading the
  // per-node lists.
  if (leaves == 1) return TreeFault::None;

  const size_t internal_nodes = leaves - 1;
  // Equal sizes let one node number index all five lists in the checks below and in scoring.
  if (tree.split_feature.size() != internal_nodes || tree.threshold.size() != internal_nodes ||
      tree.decision_type.size() != internal_nodes || tree.left_child.size() != internal_nodes ||
      tree.right_child.size() != internal_nodes) {
    return TreeFault::NodeCountMismatch;
  }
  for (size_t node = 0; node < internal_nodes; ++node) {
    const TreeFault fault = node_fault(tree, node, max_feature_idx);
    if (fault != TreeFault::None) return fault;
  }
  return shape_fault(tree);
}

}  // namespace ai::internal
