/*
 * Parses the line-based text format into a model. load_text goes through the lines once: header
 * lines set model fields, and after the first "Tree=" line the recognised keys gather in a map.
 * The next "Tree=" or the "end of trees" line makes flush_tree turn that map into a tree, check it
 * and append it. Trees are checked against max_feature_idx, so the header must give it before the
 * first tree. The slope is taken from the objective once the lines are done.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ai/internal/c_numbers.hpp"
#include "foundation/reason.hpp"
#include "ai/internal/tree_rules.hpp"
#include "ai/limits.hpp"
#include "ai/model.hpp"

namespace ai {
namespace {

/// The keys of a tree block that loading reads; other keys are not kept.
constexpr std::string_view kTreeKeys[] = {
    "num_leaves", "num_cat",     "leaf_value",     "split_feature", "threshold", "decision_type",
    "left_child", "right_child", "cat_boundaries", "cat_threshold", "is_linear",
};

/// A decimal read like strtol, keeping the low 32 bits; 0 when nothing is read.
int32_t read_int32(const std::string& text) {
  const char* end = nullptr;
  return static_cast<int32_t>(static_cast<uint32_t>(internal::read_int64(text.c_str(), &end)));
}

/// Reads a list of 64-bit items into `out`, keeping the low bits that fit `T`.
template <class T>
bool parse_narrowed(const std::string& text, std::vector<T>& out) {
  std::vector<int64_t> wide;
  if (!parse_int64s(text, wide)) return false;
  out.resize(wide.size());
  // Going through unsigned types makes the narrowing keep the low bits: for an eight-bit item, 258
  // becomes 2.
  std::transform(wide.begin(), wide.end(), out.begin(), [](int64_t item) {
    using Unsigned = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<Unsigned>(static_cast<uint64_t>(item)));
  });
  return true;
}

}  // namespace

bool Model::flush_tree(TreeKeys& keys, bool& tree_open) {
  if (!tree_open) return true;
  // Static because the lambda returns a reference to it, giving absent keys a string that outlives
  // the call.
  static const std::string kMissing;
  const auto value = [&keys](const char* key) -> const std::string& {
    const auto it = keys.find(key);
    return it == keys.end() ? kMissing : it->second;
  };

  Tree tree;
  tree.num_leaves = read_int32(value("num_leaves"));
  const int32_t num_cat = read_int32(value("num_cat"));
  // An absent or unreadable num_leaves was read as 0 and ends here.
  if (tree.num_leaves <= 0) return false;
  if (!parse_doubles(value("leaf_value"), tree.leaf_value)) return false;
  if (tree.num_leaves > 1) {
    if (!parse_ints(value("split_feature"), tree.split_feature) ||
        !parse_doubles(value("threshold"), tree.threshold) ||
        !parse_narrowed(value("decision_type"), tree.decision_type) ||
        !parse_ints(value("left_child"), tree.left_child) ||
        !parse_ints(value("right_child"), tree.right_child)) {
      return false;
    }
    // With num_cat below 1 the category lists stay empty, so tree_fault refuses any categorical
    // node in the tree.
    if (num_cat >= 1 && (!parse_narrowed(value("cat_boundaries"), tree.cat_boundaries) ||
                         !parse_narrowed(value("cat_threshold"), tree.cat_threshold))) {
      return false;
    }
  }
  // This must pass before the tree is appended, since scoring indexes its lists unchecked. With
  // max_feature_idx still at -1, any tree that has a split is refused.
  if (internal::tree_fault(tree, max_feature_idx) != internal::TreeFault::None) return false;
  // Linear trees add a per-leaf linear model that the scorer does not evaluate.
  const auto linear = keys.find("is_linear");
  if (linear != keys.end() && linear->second != "0") return false;

  trees.push_back(std::move(tree));
  keys.clear();
  tree_open = false;
  return true;
}

// Clears the trees first, then reads line by line; on failure, trees appended before the bad one
// stay in the model.
bool Model::load_text(std::string_view text, std::string* error) {
  trees.clear();
  bool header = true;
  bool tree_open = false;
  TreeKeys keys;

  size_t next = 0;
  while (next < text.size()) {
    const size_t newline = text.find('\n', next);
    std::string_view line = text.substr(
        next, newline == std::string_view::npos ? std::string_view::npos : newline - next);
    next = newline == std::string_view::npos ? text.size() : newline + 1;
    // Accepts files with CRLF line ends; a leftover carriage return would keep "end of trees" from
    // matching.
    if (line.ends_with('\r')) line.remove_suffix(1);

    if (line.starts_with("Tree=")) {
      // Closes the previous block; at the first "Tree=" line none is open and flush_tree simply
      // answers true.
      if (!flush_tree(keys, tree_open))
        return av::fail(error, "bad tree before " + std::string(line));
      // Tested after the flush, so the count includes the tree just closed and the list never
      // grows past the limit.
      if (trees.size() >= kMaxModelTrees) return av::fail(error, "too many trees");
      tree_open = true;
      keys.clear();
      header = false;
      continue;
    }
    if (line == "end of trees") {
      if (!flush_tree(keys, tree_open)) return av::fail(error, "bad last tree");
      break;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      if (header && line == "average_output") average_output = true;
      continue;
    }
    // Only the first equals sign splits the line, so a value may contain more of them.
    const std::string_view key = line.substr(0, equals);
    std::string value(line.substr(equals + 1));
    if (header) {
      if (key == "objective") {
        objective = std::move(value);
      } else if (key == "max_feature_idx") {
        max_feature_idx = read_int32(value);
      } else if (key == "num_class") {
        num_class = read_int32(value);
      }
    } else if (std::find(std::begin(kTreeKeys), std::end(kTreeKeys), key) != std::end(kTreeKeys)) {
      // When a key occurs twice in one block, the later value wins.
      keys[std::string(key)] = std::move(value);
    }
  }
  // Without "end of trees" the open tree is never closed, so it is not added.

  if (trees.empty()) return av::fail(error, "no trees");
  sigmoid = 1.0;
  const size_t slope = objective.find("sigmoid:");
  if (slope != std::string::npos) {
    const char* end = nullptr;
    // The 8 skips the length of "sigmoid:". In "binary sigmoid:1" the match is at 7, so reading
    // starts at 15, on the "1".
    sigmoid = internal::read_double(objective.c_str() + slope + 8, &end);
  }
  return true;
}

}  // namespace ai
