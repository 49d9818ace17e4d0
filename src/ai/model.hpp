#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ai {

/// One regression tree in flat arrays. Internal nodes are 0 to `num_leaves` - 2
/// (node 0 is the root); a negative child value c names the leaf ~c.
struct Tree {
  int32_t num_leaves = 1;
  /// Per internal node: index into the feature vector.
  std::vector<int32_t> split_feature;
  /// Per internal node: split value, or the category set index of a categorical node.
  std::vector<double> threshold;
  /// Per internal node: bit 0 categorical, bit 1 default left, bits 2-3 missing-value
  /// type (0 none, 1 zero, 2 NaN, 3 like 0).
  std::vector<uint8_t> decision_type;
  std::vector<int32_t> left_child;
  std::vector<int32_t> right_child;
  /// Per leaf: the tree's output there.
  std::vector<double> leaf_value;
  /// Category set k is words cat_boundaries[k] to cat_boundaries[k + 1] - 1 of cat_threshold.
  std::vector<int32_t> cat_boundaries;
  /// Category sets as bit sets: category v is bit v % 32 of word v / 32 of its set.
  std::vector<uint32_t> cat_threshold;

  /// Value of the leaf that `features` reaches; the first leaf value (0.0 when
  /// there is none) for a constant tree. Reads `features` at `split_feature`
  /// without checks: the caller passes a vector long enough for the model.
  double predict(const float* features) const;
};

/// A gradient-boosted tree ensemble, loaded once from the text format or
/// "AVM1" and read-only afterwards; any number of threads may score with it.
class Model {
 public:
  std::string name;
  /// The text format's "objective" value, e.g. "binary sigmoid:1".
  std::string objective;
  /// Slope of the logistic function.
  double sigmoid = 1.0;
  /// Highest feature index a split may use.
  int32_t max_feature_idx = -1;
  int32_t num_class = 1;
  /// The raw score is the trees' mean instead of their sum.
  bool average_output = false;
  std::vector<Tree> trees;

  /// Loads the file at `path`: "AVM1" when its first eight bytes are the
  /// magic, the text format otherwise. True when a model with at least one
  /// tree was loaded; otherwise the reason goes to `error` (when not null) and
  /// the model is left partly filled, to be discarded.
  bool load_file(const std::string& path, std::string* error);

  /// Loads the text format from `text`; results as for `load_file`.
  bool load_text(std::string_view text, std::string* error);

  /// Writes the model as "AVM1" to `path`, truncating an existing file. False
  /// when the file cannot be written or a list is too long for its 32-bit count.
  bool save_binary(const std::string& path) const;

  /// The trees' outputs summed in order (their mean with `average_output`); 0.0
  /// without trees.
  double raw_score(const float* features) const;

  /// The raw score, through the logistic function when the objective begins
  /// with "binary". `features` must hold at least `max_feature_idx` + 1 values.
  double predict_proba(const float* features) const;

 private:
  /// Values of the recognised keys of the text tree block being read.
  using TreeKeys = std::unordered_map<std::string, std::string>;

  /// Closes the open text tree (if any): validates it and appends it to `trees`.
  /// False when the open tree is invalid.
  bool flush_tree(TreeKeys& keys, bool& tree_open);
};

/// Reads `text` as 32-bit integers separated by spaces (each read like strtoll,
/// keeping the low 32 bits) into `out`. False when an item cannot be read.
bool parse_ints(const std::string& text, std::vector<int32_t>& out);

/// Reads `text` as doubles separated by spaces (each read like strtod in the C
/// locale) into `out`. False when an item cannot be read.
bool parse_doubles(const std::string& text, std::vector<double>& out);

/// Reads `text` as 64-bit integers separated by spaces into `out`. False when
/// an item cannot be read.
bool parse_int64s(const std::string& text, std::vector<int64_t>& out);

}  // namespace ai
