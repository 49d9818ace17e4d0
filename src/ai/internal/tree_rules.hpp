#pragma once

#include <cstdint>

#include "ai/model.hpp"

namespace ai::internal {

/// Why a tree may not be scored; `None` when it may.
enum class TreeFault {
  None,
  NoLeaves,                 // num_leaves below 1
  LeafCountMismatch,        // leaf_value size differs from num_leaves
  NodeCountMismatch,        // a per-node list does not hold num_leaves - 1 items
  FeatureOutOfRange,        // split_feature below 0 or above max_feature_idx
  ChildOutOfRange,          // a child names neither an internal node nor a leaf
  CategorySetOutOfRange,    // a categorical node's set index has no boundaries
  CategoryWordsOutOfRange,  // a category set's words lie outside cat_threshold
  NodeReachedTwice,         // a link leads back to the root or to a node already linked
  NodeUnreachable,          // a node or leaf cannot be reached from the root
};

/// Checks `tree` for a model whose highest feature index is `max_feature_idx`,
/// so that scoring may index every list without checks and every walk ends at
/// a leaf. A constant tree (num_leaves 1) only needs its one leaf value.
TreeFault tree_fault(const Tree& tree, int32_t max_feature_idx);

}  // namespace ai::internal
