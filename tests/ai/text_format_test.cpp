/*
 * Pins down how text becomes number lists and how a whole model text becomes trees ready for
 * prediction. Most loader cases join a shared header, one or more tree blocks and a closing line,
 * change one key, and compare a single outcome string: the tree count on success or the refusal
 * reason. Cases that need more then inspect the loaded fields or run a prediction. The locale
 * check runs in a child process and reports through its error output and exit code.
 */
#include <gtest/gtest.h>
#include <locale.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ai/model.hpp"
#include "ai/model_test_values.hpp"
#include "support/temp_dir.hpp"

namespace ai {
namespace {

using test::kNaN;

// The maximum index 1 admits features 0 and 1, the two that the tree block splits on. The tests
// follow this header with one or two trees, some of them edited, so tree_sizes is not kept in step
// with the text after it.
const std::string kHeader =
    "tree\nversion=v3\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\n"
    "max_feature_idx=1\nobjective=regression\nfeature_names=Column_0 Column_1\n"
    "tree_sizes=300 300\n\n";

/// Root: categorical on feature 1, set 0 = {0, 3} (word 9): left leaf 0.1,
/// right node 1. Node 1: feature 0 <= 0.5 with the NaN missing type and default
/// left (decision type 10): left leaf 0.2, right leaf 0.3.
std::string tree_block(int index) {
  // Only the first line depends on `index`. A child of 0 or more is a node, and a negative child c
  // is leaf -c - 1, so -1, -2 and -3 are leaves 0, 1 and 2. The word 9 is binary 1001, which sets
  // bits 0 and 3, and boundaries 0 1 give set 0 that one word.
  return "Tree=" + std::to_string(index) +
         "\nnum_leaves=3\nnum_cat=1\nsplit_feature=1 0\nsplit_gain=10 5\nthreshold=0 0.5\n"
         "decision_type=1 10\nleft_child=-1 -2\nright_child=1 -3\nleaf_value=0.1 0.2 0.3\n"
         "leaf_weight=1 1 1\nleaf_count=10 5 5\ninternal_value=0 0\ncat_boundaries=0 1\n"
         "cat_threshold=9\nis_linear=0\nshrinkage=1\n\n\n";
}

/// `block` with the line of `key` replaced by `key=value`, appended when
/// missing, or removed when `value` is empty.
std::string with_key(std::string block, const std::string& key, std::optional<std::string> value) {
  // The leading line feed ties the match to the start of a line, so "threshold" does not hit the
  // end of "cat_threshold". It also means that a key on the first line is never found.
  const size_t at = block.find("\n" + key + "=");
  if (at != std::string::npos) {
    // The count runs from the key's first character through its closing line feed: with `at` = 10
    // and the next line feed at 25, the 15 characters 11 to 25 go. The line feed at `at` stays to
    // end the previous line.
    block.erase(at + 1, block.find('\n', at + 1) - at);
  }
  // The new line goes right after the "Tree=" line, so a replaced key also moves to the front of
  // the block. Only std::nullopt removes a key; an empty string still writes "key=", which the
  // empty is_linear case relies on.
  if (value) block.insert(block.find('\n') + 1, key + "=" + *value + "\n");
  return block;
}

/// "ok <tree count>" or the loader's reason.
std::string text_load_outcome(const std::string& text, Model& model) {
  // This marker would come back as the outcome if the loader failed without giving a reason, and
  // it shows whether a successful load wrote to the string.
  std::string reason = "<untouched>";
  if (model.load_text(text, &reason)) {
    EXPECT_EQ(reason, "<untouched>") << "the reason is written only on failure";
    return "ok " + std::to_string(model.trees.size());
  }
  return reason;
}

// For cases where only the outcome counts; each call starts from a fresh model, so nothing carries
// over between loads.
std::string text_load_outcome(const std::string& text) {
  Model model;
  return text_load_outcome(text, model);
}

TEST(NumberLists, ReadLikeTheCLibrary) {
  // No expected value means the parser must return false. Items need no separator when the next
  // character cannot continue the number: "1-2" gives 1, then -2.
  struct IntCase {
    const char* text;
    std::optional<std::vector<int32_t>> expected;
  };
  const IntCase int_cases[] = {
      {" 1  2 3 ", std::vector<int32_t>{1, 2, 3}},
      {"", std::vector<int32_t>{}},
      {"   ", std::vector<int32_t>{}},
      {"1-2", std::vector<int32_t>{1, -2}},
      {"+5 -0 007", std::vector<int32_t>{5, 0, 7}},
      {"1\t2", std::vector<int32_t>{1, 2}},
      // Low 32 bits: 2^32 + 1 gives 1; -(2^31 + 1) gives 2^31 - 1.
      {"4294967297 -2147483649", std::vector<int32_t>{1, 2147483647}},
      {"1,2", std::nullopt},
      {"x", std::nullopt},
      {"1 2 x", std::nullopt},
      {"-", std::nullopt},
  };
  for (const IntCase& c : int_cases) {
    // The old 42 must be gone after a successful parse, even for blank text, so results replace
    // the contents instead of being appended. After a failure the contents are left unchecked.
    std::vector<int32_t> out = {42};
    EXPECT_EQ(parse_ints(c.text, out), c.expected.has_value()) << '"' << c.text << '"';
    if (c.expected) {
      EXPECT_EQ(out, *c.expected) << '"' << c.text << '"';
    }
  }

  // 2^32 + 1 survives whole here, while the 32-bit list above cuts it to 1. The 20-digit items lie
  // outside the 64-bit range and must clamp to its ends.
  std::vector<int64_t> wide = {42};
  ASSERT_TRUE(parse_int64s("4294967297 99999999999999999999 -99999999999999999999", wide));
  EXPECT_EQ(wide, (std::vector<int64_t>{4294967297LL, INT64_MAX, INT64_MIN}))
      << "64-bit items saturate like strtoll";
  EXPECT_FALSE(parse_int64s("1;2", wide));

  // As with integers, an item ends where the number stops: "1.5.5" reads 1.5, then .5. Values too
  // large for a double become infinities instead of failing the list.
  struct DoubleCase {
    const char* text;
    std::optional<std::vector<double>> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const DoubleCase double_cases[] = {
      {"0.5 1e3 -2.5E-1", std::vector<double>{0.5, 1000.0, -0.25}},
      {" 0.1  ", std::vector<double>{0.1}},
      {"1.5.5", std::vector<double>{1.5, 0.5}},
      {"1e400 -1e400", std::vector<double>{inf, -inf}},
      {"inf -inf Infinity", std::vector<double>{inf, -inf, inf}},
      {"0x10", std::vector<double>{16.0}},
      // strtod stops before the "e", where the next item cannot be read.
      {"1e", std::nullopt},
      {"1,5", std::nullopt},
      {".", std::nullopt},
      {"0.5 abc", std::nullopt},
  };
  for (const DoubleCase& c : double_cases) {
    std::vector<double> out = {42.0};
    EXPECT_EQ(parse_doubles(c.text, out), c.expected.has_value()) << '"' << c.text << '"';
    if (c.expected) {
      EXPECT_EQ(out, *c.expected) << '"' << c.text << '"';
    }
  }

  // NaN compares unequal to itself, so a vector comparison as in the table above could not pass;
  // the items are checked one by one.
  std::vector<double> special;
  ASSERT_TRUE(parse_doubles("nan inf -inf", special));
  ASSERT_EQ(special.size(), 3u);
  EXPECT_TRUE(std::isnan(special[0]));
  EXPECT_EQ(special[1], inf);
  EXPECT_EQ(special[2], -inf);
}

/// Parses numbers under a German locale (decimal comma) compiled into
/// `locale_dir`, prints what came out and ends the process. It runs in a child:
/// glibc keeps the search path of a LOCPATH locale for good, which the leak
/// checker would report at a normal exit.
[[noreturn]] void parse_under_german_locale(const std::string& locale_dir) {
  ::setenv("LOCPATH", locale_dir.c_str(), 1);
  // LOCPATH has to be set before this call, because glibc looks it up while loading the locale.
  const locale_t german = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  // Exit code 1 fails the parent's check for code 0, so a locale that did not load cannot pass for
  // a good result.
  if (german == static_cast<locale_t>(0)) {
    std::fprintf(stderr, "no German locale\n");
    std::_Exit(1);
  }
  ::uselocale(german);
  // The locale is in effect when the C library itself stops at the point.
  const double plain = std::strtod("0.5", nullptr);
  // Both routes are tried while the decimal comma is in effect: the list parser directly, and the
  // loader for the objective's slope and a leaf value.
  std::vector<double> values;
  const bool parsed = parse_doubles("0.5 1.25", values);
  Model model;
  std::string reason;
  const bool loaded = model.load_text(
      "objective=binary sigmoid:0.5\nTree=0\nnum_leaves=1\nleaf_value=0.75\nend of trees\n",
      &reason);
  ::uselocale(LC_GLOBAL_LOCALE);  // print with a point

  // The death test matches its pattern against standard error, so the results must go there and
  // not to standard output.
  std::fprintf(stderr, "plain %g, parsed %d:", plain, parsed);
  for (const double value : values) std::fprintf(stderr, " %g", value);
  std::fprintf(stderr, ", loaded %d, sigmoid %g, leaf %g\n", loaded, model.sigmoid,
               loaded ? model.trees[0].leaf_value[0] : -1.0);
  // _Exit skips exit handlers and static destructors, which keeps the leak check from running.
  std::_Exit(0);
}

TEST(NumberLists, IgnoreTheProcessLocale) {
  av::test::TempDir dir;
  // The compiled locale's directory name must equal the name given to newlocale, since glibc looks
  // for it below LOCPATH.
  const std::string command =
      "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "localedef (package locales) is needed";
  // "plain 0" proves that the German locale was active, as strtod stopped at the point and
  // returned 0. The other numbers must still come out whole. [.] matches a literal point.
  EXPECT_EXIT(parse_under_german_locale(dir.path().string()), testing::ExitedWithCode(0),
              "plain 0, parsed 1: 0[.]5 1[.]25, loaded 1, sigmoid 0[.]5, leaf 0[.]75");
}

TEST(TextModel, WalksLoadedTrees) {
  Model model;
  ASSERT_EQ(text_load_outcome(kHeader + tree_block(0) + "end of trees\n\nfeature_importances:\n", model),
            "ok 1");
  EXPECT_EQ(model.objective, "regression");
  EXPECT_EQ(model.max_feature_idx, 1);
  // Feature 1 is tested first. 3.9 truncates to category 3, which is in the set, giving 0.1.
  // Category 1, category 32 (past the single word) and NaN go right to node 1, where 0.5 or NaN in
  // feature 0 leads to 0.2, and 0.6 or 0.7 to 0.3.
  struct Case {
    float f0, f1;
    double expected;
  };
  const Case cases[] = {
      {9.0f, 0.0f, 0.1}, {9.0f, 3.9f, 0.1}, {0.7f, 1.0f, 0.3}, {0.5f, 32.0f, 0.2},
      {kNaN, kNaN, 0.2}, {kNaN, 1.0f, 0.2}, {0.6f, kNaN, 0.3},
  };
  for (const Case& c : cases) {
    const float features[2] = {c.f0, c.f1};
    EXPECT_EQ(model.predict_proba(features), c.expected) << c.f0 << ", " << c.f1;
  }
}

TEST(TextModel, ProbabilitiesUseTheObjectiveSlope) {
  const std::string constant = "Tree=0\nnum_leaves=1\nleaf_value=0.25\n";
  const std::string stump =
      "Tree=1\nnum_leaves=2\nsplit_feature=0\nthreshold=0\ndecision_type=0\nleft_child=-1\n"
      "right_child=-2\nleaf_value=0.25 -1\n";
  Model model;
  // A slope other than the file's 2, so the check below fails if the loader leaves the old one in
  // place.
  model.sigmoid = 3.0;
  ASSERT_EQ(text_load_outcome("max_feature_idx=0\nobjective=binary sigmoid:2\n" + constant + stump +
                             "end of trees\n",
                         model),
            "ok 2");
  EXPECT_EQ(model.sigmoid, 2.0);
  const float zero[1] = {0.0f};
  const float one[1] = {1.0f};
  // 1 / (exp(-2 * 0.5) + 1) and 1 / (exp(-2 * -0.75) + 1), by Python's math module.
  EXPECT_DOUBLE_EQ(model.predict_proba(zero), 0.7310585786300049);
  // Input 1 is above the stump's threshold 0, so the raw score is 0.25 - 1 = -0.75; input 0 goes
  // left and gives 0.25 + 0.25 = 0.5.
  EXPECT_DOUBLE_EQ(model.predict_proba(one), 0.18242552380635635);

  // The four leaves sum to 2.0, and average_output, a bare line without "=", divides that by 4. No
  // max_feature_idx is needed because constant trees have no splits.
  Model averaged;
  ASSERT_EQ(text_load_outcome("objective=binary sigmoid:1\naverage_output\n"
                         "Tree=0\nnum_leaves=1\nleaf_value=0.25\nTree=1\nnum_leaves=1\n"
                         "leaf_value=0.5\nTree=2\nnum_leaves=1\nleaf_value=0.75\n"
                         "Tree=3\nnum_leaves=1\nleaf_value=0.5\nend of trees\n",
                         averaged),
            "ok 4");
  EXPECT_TRUE(averaged.average_output);
  // Mean 0.5: 1 / (exp(-0.5) + 1).
  EXPECT_DOUBLE_EQ(averaged.predict_proba(zero), 0.6224593312018546);
}

TEST(TextModel, HeaderValues) {
  const std::string tree = "Tree=0\nnum_leaves=1\nleaf_value=0\nend of trees\n";
  // Keys must match exactly, including case and spaces. Integers are read from the front: "+7x"
  // gives 7 and "abc" gives 0. An objective with a leading space does not count as binary, so its
  // slope is 1.
  struct Case {
    const char* header;
    std::string objective;
    double sigmoid;
    int32_t max_feature_idx;
    int32_t num_class;
  };
  const Case cases[] = {
      {"objective=binary sigmoid:2\n", "binary sigmoid:2", 2.0, -1, 1},
      {"objective=binary\n", "binary", 1.0, -1, 1},
      {"objective=binary sigmoid:\n", "binary sigmoid:", 0.0, -1, 1},
      {"objective=binary sigmoid:1.5 extra\n", "binary sigmoid:1.5 extra", 1.5, -1, 1},
      {"objective= binary = x \n", " binary = x ", 1.0, -1, 1},
      {"max_feature_idx=  +7x\nnum_class=3\n", "", 1.0, 7, 3},
      {"max_feature_idx=4294967297\n", "", 1.0, 1, 1},
      // strtol saturates at 2^63 - 1, whose low 32 bits read as -1.
      {"max_feature_idx=99999999999999999999\n", "", 1.0, -1, 1},
      {"num_class=abc\n", "", 1.0, -1, 0},
      {"Objective=binary\nobjective =binary\n", "", 1.0, -1, 1},
  };
  for (const Case& c : cases) {
    Model model;
    // No case expects 9, so a load must set the slope even when the header has no objective line.
    // This differs from num_class, which keeps its earlier value in the last check of this test.
    model.sigmoid = 9.0;
    ASSERT_EQ(text_load_outcome(c.header + tree, model), "ok 1") << c.header;
    EXPECT_EQ(model.objective, c.objective) << c.header;
    EXPECT_EQ(model.sigmoid, c.sigmoid) << c.header;
    EXPECT_EQ(model.max_feature_idx, c.max_feature_idx) << c.header;
    EXPECT_EQ(model.num_class, c.num_class) << c.header;
    EXPECT_FALSE(model.average_output) << c.header;
  }

  // Header keys inside a tree block belong to the tree and are ignored; fields
  // the file does not set keep their values.
  Model model;
  model.name = "kept";
  model.num_class = 5;
  ASSERT_EQ(text_load_outcome("objective=regression\nTree=0\nobjective=binary\nmax_feature_idx=9\n"
                         "average_output\nnum_leaves=1\nleaf_value=1\nend of trees\n",
                         model),
            "ok 1");
  EXPECT_EQ(model.objective, "regression");
  EXPECT_EQ(model.max_feature_idx, -1);
  EXPECT_FALSE(model.average_output);
  EXPECT_EQ(model.name, "kept");
  EXPECT_EQ(model.num_class, 5);
}

TEST(TextModel, EndOfTreesClosesTheLastTree) {
  const std::string two = kHeader + tree_block(0) + tree_block(1);
  // A tree is added only once the next "Tree=" line or the exact closing line is reached. That is
  // why two unclosed trees load as one, and why a trailing space on the closing line loses the
  // only tree.
  struct Case {
    const char* what;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"two trees closed", two + "end of trees\n", "ok 2"},
      {"without a final line feed", two + "end of trees", "ok 2"},
      {"two trees unclosed: the last is lost", two, "ok 1"},
      {"one tree unclosed", kHeader + tree_block(0), "no trees"},
      {"not exactly the closing line", kHeader + tree_block(0) + "end of trees \n", "no trees"},
      {"no tree before the end", kHeader + "end of trees\n" + tree_block(0), "no trees"},
      {"empty text", "", "no trees"},
      {"nothing after the end is read",
       kHeader + tree_block(0) + "end of trees\nTree=9\n" + "num_leaves=0\nend of trees\n", "ok 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_load_outcome(c.text), c.expected) << c.what;

  // Carriage returns before line feeds are removed.
  std::string crlf;
  // With the carriage returns left in, the last line would no longer be exactly "end of trees".
  for (const char ch : two + "end of trees\n") {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  Model model;
  ASSERT_EQ(text_load_outcome(crlf, model), "ok 2");
  EXPECT_EQ(model.trees[1].leaf_value, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(model.trees[1].cat_threshold, std::vector<uint32_t>{9});
}

TEST(TextModel, EachInvalidTreeIsRefused) {
  // Each edit breaks one rule of a block with nodes 0 and 1, leaves 0 to 2 and one category set.
  // Child 2 and leaf 3 (written -4) do not exist, "-1 0" would send a walk back to the root, and
  // "1 -2" reaches leaf 1 twice and leaf 2 never. A categorical threshold is a set index, so 1 has
  // no boundaries.
  struct Case {
    const char* what;
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"no num_leaves", "num_leaves", std::nullopt},
      {"zero leaves", "num_leaves", "0"},
      {"negative leaf count", "num_leaves", "-3"},
      {"leaf value missing", "leaf_value", "0.1 0.2"},
      {"leaf values unreadable", "leaf_value", "0.1,0.2,0.3"},
      {"split feature unreadable", "split_feature", "1 x"},
      {"extra threshold", "threshold", "0 0.5 0.7"},
      {"decision type missing", "decision_type", "1"},
      {"no right children", "right_child", std::nullopt},
      {"feature beyond max_feature_idx", "split_feature", "2 0"},
      {"negative feature", "split_feature", "1 -1"},
      {"child beyond the nodes", "left_child", "-1 2"},
      {"leaf beyond the leaves", "right_child", "1 -4"},
      {"category set beyond the boundaries", "threshold", "1 0.5"},
      {"negative category set", "threshold", "-1 0.5"},
      {"set words beyond cat_threshold", "cat_boundaries", "0 2"},
      {"set ending before its start", "cat_boundaries", "1 0"},
      {"set starting before the words", "cat_boundaries", "-1 1"},
      {"category lists unreadable", "cat_threshold", "9x"},
      {"no category lists read without num_cat", "num_cat", "0"},
      {"link back to the root", "left_child", "-1 0"},
      {"leaf reached twice", "right_child", "1 -2"},
      {"linear tree", "is_linear", "1"},
      {"is_linear not exactly 0", "is_linear", "00"},
      {"is_linear empty", "is_linear", ""},
  };
  for (const Case& c : cases) {
    // The broken tree is tried in both places where a tree gets closed: by the end line, and by
    // the next "Tree=" line, which the reason then names. The good tree beside it does not save
    // the load.
    const std::string broken = with_key(tree_block(1), c.key, c.value);
    EXPECT_EQ(text_load_outcome(kHeader + tree_block(0) + broken + "end of trees\n"), "bad last tree")
        << c.what;
    EXPECT_EQ(text_load_outcome(kHeader + broken + tree_block(2) + "end of trees\n"),
              "bad tree before Tree=2")
        << c.what;
  }
}

TEST(TextModel, AcceptedTreeVariants) {
  // The `split_gain` value contains line feeds, so that one case adds three lines to the block: an
  // unused key, a line without "=" and an unknown key.
  struct Case {
    const char* what;
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"no is_linear", "is_linear", std::nullopt},
      {"lists with extra spaces", "left_child", "  -1   -2  "},
      {"decision type 266 keeps its low byte 10", "decision_type", "1 266"},
      {"boundaries keep their low 32 bits", "cat_boundaries", "4294967296 4294967297"},
      {"words keep their low 32 bits", "cat_threshold", "4294967305"},
      {"unknown keys and bare lines ignored", "split_gain", "a,b\nsome note\nfoo=bar"},
  };
  for (const Case& c : cases) {
    Model model;
    ASSERT_EQ(
        text_load_outcome(kHeader + with_key(tree_block(0), c.key, c.value) + "end of trees\n", model),
        "ok 1")
        << c.what;
    // Every variant must store the same arrays as the unedited block. The oversized numbers reduce
    // to them: 266 - 256 = 10, 2^32 and 2^32 + 1 become 0 and 1, and 4294967305 - 2^32 = 9.
    const Tree& tree = model.trees[0];
    EXPECT_EQ(tree.decision_type, (std::vector<uint8_t>{1, 10})) << c.what;
    EXPECT_EQ(tree.left_child, (std::vector<int32_t>{-1, -2})) << c.what;
    EXPECT_EQ(tree.cat_boundaries, (std::vector<int32_t>{0, 1})) << c.what;
    EXPECT_EQ(tree.cat_threshold, std::vector<uint32_t>{9}) << c.what;
  }

  Model model;
  ASSERT_EQ(text_load_outcome(kHeader + "Tree=0\nnum_leaves=2\nsplit_feature=0\nthreshold=0\n"
                                   "decision_type=258\nleft_child=-1\nright_child=-2\n"
                                   "leaf_value=9 9 9\nleaf_value=1 2\nend of trees\n",
                         model),
            "ok 1");
  EXPECT_EQ(model.trees[0].decision_type, std::vector<uint8_t>{2}) << "258 keeps its low byte";
  // The first leaf_value line has three items for two leaves, so the length check must apply to
  // the final value, not to each line as it is read.
  EXPECT_EQ(model.trees[0].leaf_value, (std::vector<double>{1, 2})) << "the last value wins";

  // A constant tree reads no node keys, so broken ones do not matter.
  ASSERT_EQ(text_load_outcome("Tree=0\nnum_leaves=1\nleaf_value=0.25\nsplit_feature=x\n"
                         "left_child=7\nend of trees\n",
                         model),
            "ok 1");
  // This model already held a tree from the load above, so the count of 1 also shows that a load
  // replaces the trees instead of adding to them.
  EXPECT_EQ(model.trees[0].leaf_value, std::vector<double>{0.25});
  EXPECT_TRUE(model.trees[0].split_feature.empty());

  // Without max_feature_idx (-1) every split is refused.
  EXPECT_EQ(text_load_outcome("Tree=0\nnum_leaves=2\nsplit_feature=0\nthreshold=0\ndecision_type=0\n"
                         "left_child=-1\nright_child=-2\nleaf_value=1 2\nend of trees\n"),
            "bad last tree");
  // Feature 2568 is one past a model of 2568 features.
  const std::string wide_split =
      "Tree=0\nnum_leaves=2\nsplit_feature=2568\nthreshold=0\ndecision_type=0\n"
      "left_child=-1\nright_child=-2\nleaf_value=1 2\nend of trees\n";
  // The limit is the highest valid index, not a count: 2567 allows features 0 to 2567, so feature
  // 2568 is refused here and accepted once the limit is 2568.
  EXPECT_EQ(text_load_outcome("max_feature_idx=2567\n" + wide_split), "bad last tree");
  EXPECT_EQ(text_load_outcome("max_feature_idx=2568\n" + wide_split), "ok 1");
}

}  // namespace
}  // namespace ai
