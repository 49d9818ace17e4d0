/*
 * Exercises loading, saving and scoring of model files, above all the binary "AVM1" layout. The
 * BinaryModel tests serialise a model with AvmBuilder and pass the bytes to binary_load_outcome,
 * which writes them to a temporary file and turns the loader's result into a comparable string.
 * The expected reason depends on the first 8 bytes: with the full magic a bad file is "corrupt",
 * without it the text reader takes over and finds no trees. The ModelFile tests call load_file and
 * save_binary directly to cover paths, sizes and round trips.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "ai/limits.hpp"
#include "ai/model.hpp"
#include "ai/model_test_values.hpp"
#include "support/avm_builder.hpp"
#include "support/temp_dir.hpp"

namespace ai {
namespace {

using av::test::AvmBuilder;
using av::test::categorical_tree;
using av::test::constant_tree;
using av::test::expect_same_model;
using av::test::stump;
using av::test::TempDir;

using test::kNaN;

// The baseline that other tests damage by index: trees[0] is the constant 0.25, trees[1] a
// categorical tree with three leaves and at least two inner nodes. Its splits stay within
// max_feature_idx 1.
AvmBuilder valid_file() {
  AvmBuilder file;
  file.name = "win32_model";
  file.objective = "binary sigmoid:1";
  file.max_feature_idx = 1;
  file.trees = {constant_tree(0.25), categorical_tree({0.25, 2.0, 0.5})};
  return file;
}

/// "ok <tree count>" or the loader's reason with the file's path shown as <path>.
std::string binary_load_outcome(const std::string& bytes, Model& model) {
  TempDir dir;
  const std::string path = (dir / "model.avm").string();
  av::test::write_bytes(path, bytes);
  std::string reason = "<untouched>";
  if (model.load_file(path, &reason)) {
    // A successful load must leave the caller's reason as it was.
    EXPECT_EQ(reason, "<untouched>");
    return "ok " + std::to_string(model.trees.size());
  }
  // The temporary path differs between calls, so it is replaced to let callers compare with a
  // fixed string.
  const size_t at = reason.find(path);
  if (at != std::string::npos) reason.replace(at, path.size(), "<path>");
  return reason;
}

std::string binary_load_outcome(const std::string& bytes) {
  Model model;
  return binary_load_outcome(bytes, model);
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(BinaryModel, LoadsEveryField) {
  AvmBuilder file = valid_file();
  // The explicit length 5 keeps the embedded zero byte; a loader that stopped there would return
  // "na".
  file.name = std::string("na\0me", 5);
  file.objective = "binary sigmoid:1";
  file.sigmoid = 2.0;
  file.num_class = 1;
  // A nonzero flag other than 1 must still load as true.
  file.average_output = 7;
  Model model;
  ASSERT_EQ(binary_load_outcome(file.build(), model), "ok 2");

  Model expected;
  expected.name = file.name;
  expected.objective = file.objective;
  expected.sigmoid = 2.0;
  expected.max_feature_idx = 1;
  expected.average_output = true;
  expected.trees = file.trees;
  expect_same_model(model, expected);
}

TEST(BinaryModel, ScoresWithTheStoredSlope) {
  Model model;
  ASSERT_EQ(binary_load_outcome(valid_file().build(), model), "ok 2");
  struct Case {
    float f0, f1;
    double expected;  // 1 / (exp(-(0.25 + leaf)) + 1), by Python's math module
  };
  // The constant tree adds 0.25 to each leaf of the other tree: 0.25 + 0.25 = 0.5, 0.25 + 2.0 =
  // 2.25 and 0.25 + 0.5 = 0.75.
  const Case cases[] = {
      {9.0f, 3.0f, 0.6224593312018546},  // leaf 0: raw 0.5
      {kNaN, kNaN, 0.9046505351008906},  // leaf 1: raw 2.25
      {0.7f, 1.0f, 0.679178699175393},   // leaf 2: raw 0.75
  };
  for (const Case& c : cases) {
    const float features[2] = {c.f0, c.f1};
    EXPECT_DOUBLE_EQ(model.predict_proba(features), c.expected) << c.f0 << ", " << c.f1;
  }

  // The objective says slope 1; the file's stored slope 2 is the one used.
  AvmBuilder sloped = valid_file();
  sloped.sigmoid = 2.0;
  // Raw 0.5 times slope 2 is 1, and 1 / (1 + e^-1) is about 0.7311; slope 1 would give 0.6225.
  sloped.trees = {constant_tree(0.5)};
  Model steep;
  ASSERT_EQ(binary_load_outcome(sloped.build(), steep), "ok 1");
  const float none[2] = {0.0f, 0.0f};
  EXPECT_DOUBLE_EQ(steep.predict_proba(none), 0.7310585786300049);

  AvmBuilder averaged = valid_file();
  // Averaging divides the sum 2.0 by the 4 trees, so raw 0.5 gives the same probability as leaf 0
  // above.
  averaged.average_output = 1;
  averaged.trees = {constant_tree(0.25), constant_tree(0.5), constant_tree(0.75),
                    constant_tree(0.5)};
  Model mean;
  ASSERT_EQ(binary_load_outcome(averaged.build(), mean), "ok 4");
  EXPECT_DOUBLE_EQ(mean.predict_proba(none), 0.6224593312018546);
}

TEST(BinaryModel, AcceptedOddities) {
  AvmBuilder trailing = valid_file();
  trailing.trailing = "extra bytes after the last tree";
  EXPECT_EQ(binary_load_outcome(trailing.build()), "ok 2");

  // The node lists of a constant tree are read but never used, so not checked.
  AvmBuilder junk = valid_file();
  Tree constant = constant_tree(1.0);
  constant.left_child = {99, -99};
  constant.cat_boundaries = {-5};
  junk.trees = {constant};
  Model model;
  ASSERT_EQ(binary_load_outcome(junk.build(), model), "ok 1");
  // The unused list is kept exactly as read, neither cleared nor corrected.
  EXPECT_EQ(model.trees[0].left_child, (std::vector<int32_t>{99, -99}));
}

TEST(BinaryModel, EachCorruptionIsRefused) {
  const std::string magic("AVM1\0\0\0\1", 8);
  struct Case {
    const char* what;
    std::string bytes;
    const char* expected;
  };
  std::vector<Case> cases;
  cases.push_back({"magic alone", magic, "corrupt model file <path>"});
  {
    AvmBuilder f = valid_file();
    f.trees.clear();
    cases.push_back({"no tree", f.build(), "corrupt model file <path>"});
  }
  {
    AvmBuilder f = valid_file();
    // The whole 8-byte magic selects the binary reader. With another last byte the content goes to
    // the text reader, which finds no tree; the 7-byte case below takes the same way.
    f.magic = std::string("AVM1\0\0\0\2", 8);
    cases.push_back({"another version is read as text", f.build(), "no trees"});
  }
  cases.push_back({"seven bytes of magic", magic.substr(0, 7), "no trees"});
  {
    AvmBuilder f = valid_file();
    f.tree_count = 3;
    cases.push_back({"more trees than records", f.build(), "corrupt model file <path>"});
  }
  {
    AvmBuilder f = valid_file();
    // A loader that reserved room for 4294967295 trees before looking at the bytes left would run
    // out of memory here.
    f.tree_count = 0xFFFFFFFF;
    cases.push_back({"tree count beyond the bytes", f.build(), "corrupt model file <path>"});
  }
  {
    // num_leaves 2, then a split_feature count of 2^32 - 1 and a few bytes.
    AvmBuilder f = valid_file();
    f.trees.clear();
    f.tree_count = 1;
    f.trailing = std::string("\x02\0\0\0\xff\xff\xff\xff", 8) + std::string(64, '\0');
    cases.push_back({"list count beyond the bytes", f.build(), "corrupt model file <path>"});
  }
  {
    // The little-endian length 0x7fffffff claims 2147483647 bytes, but only 4 follow.
    std::string bytes = magic + std::string("\xff\xff\xff\x7f", 4) + "name";
    cases.push_back({"name length beyond the bytes", bytes, "corrupt model file <path>"});
  }
  {
    AvmBuilder f = valid_file();
    // A negative child c stands for leaf -c - 1, so -4 means leaf 3, while this tree has leaves 0
    // to 2.
    f.trees[1].right_child[1] = -4;
    cases.push_back({"leaf beyond the leaves", f.build(), "corrupt model file <path>"});
  }
  {
    AvmBuilder f = valid_file();
    // Child 0 is the root, so scoring could circle between the two nodes without reaching a leaf.
    f.trees[1].left_child[1] = 0;
    cases.push_back({"cycle back to the root", f.build(), "corrupt model file <path>"});
  }
  {
    AvmBuilder f = valid_file();
    // Boundaries 0 and 2 claim two words of cat_threshold, more than this tree holds.
    f.trees[1].cat_boundaries = {0, 2};
    cases.push_back({"category words beyond the list", f.build(), "corrupt model file <path>"});
  }
  {
    AvmBuilder f = valid_file();
    // In a categorical split the threshold is the number of its category set; set 1 would need an
    // end at cat_boundaries[2].
    f.trees[1].threshold[0] = 1.0;
    cases.push_back({"category set beyond the boundaries", f.build(), "corrupt model file <path>"});
  }
  {
    AvmBuilder f = valid_file();
    // predict_proba takes a bare pointer, so max_feature_idx tells a caller how many values to
    // supply. A split on feature 1 under a limit of 0 would read past them.
    f.max_feature_idx = 0;
    cases.push_back({"split beyond max_feature_idx", f.build(), "corrupt model file <path>"});
  }
  {
    AvmBuilder f = valid_file();
    f.trees[0].leaf_value.clear();
    cases.push_back({"constant tree without its leaf", f.build(), "corrupt model file <path>"});
  }
  for (const Case& c : cases) EXPECT_EQ(binary_load_outcome(c.bytes), c.expected) << c.what;
}

// The baseline has no trailing bytes, so each cut removes something the loader needs; with
// trailing bytes, some shortened files would still load. From 8 bytes on the magic is complete and
// the reason changes.
TEST(BinaryModel, EveryTruncationIsRefused) {
  const std::string bytes = valid_file().build();
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_EQ(binary_load_outcome(bytes.substr(0, size)),
              size < 8 ? "no trees" : "corrupt model file <path>")
        << "first " << size << " bytes";
  }
}

TEST(ModelFile, UnreadableFiles) {
  TempDir dir;
  Model model;
  std::string reason;
  const std::string missing = (dir / "missing.avm").string();
  EXPECT_FALSE(model.load_file(missing, &reason));
  EXPECT_EQ(reason, "cannot open " + missing);
  EXPECT_FALSE(model.load_file(dir.path().string(), &reason));
  EXPECT_EQ(reason, "cannot open " + dir.path().string());
  EXPECT_FALSE(model.load_file(missing, nullptr)) << "the reason is optional";

  // A FIFO without a writer must not stall the load; like a device, it is no model file.
  const std::string fifo = (dir / "fifo.model").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(model.load_file(fifo, &reason));
  EXPECT_EQ(reason, "cannot open " + fifo);
  // This device never reports an end, so a loader that read until end of file would not return.
  EXPECT_FALSE(model.load_file("/dev/zero", &reason));
  EXPECT_EQ(reason, "cannot open /dev/zero");

  // A sparse file one byte over the limit is refused before it is read.
  const std::string huge = (dir / "huge.avm").string();
  // `truncate` needs an existing file. Extending it writes no data, so the oversized file takes
  // hardly any disk space.
  av::test::write_bytes(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(kMaxModelFileBytes + 1)), 0);
  EXPECT_FALSE(model.load_file(huge, &reason));
  EXPECT_EQ(reason, "model file too large " + huge);
}

TEST(ModelFile, TextAndBinaryRoundTrip) {
  // Holds values that a careless conversion would lose: -inf, a NaN threshold, -2.5e-300 and the
  // largest 32-bit category word. The first split uses category set 1, which the boundaries 0 1 3
  // place at words 1 and 2 of cat_threshold.
  const std::string text =
      "max_feature_idx=3\nobjective=binary sigmoid:0.75\naverage_output\n"
      "Tree=0\nnum_leaves=1\nleaf_value=-inf\n"
      "Tree=1\nnum_leaves=3\nnum_cat=2\nsplit_feature=3 0\nthreshold=1 nan\n"
      "decision_type=3 6\nleft_child=-1 -2\nright_child=1 -3\nleaf_value=0.1 -2.5e-300 7\n"
      "cat_boundaries=0 1 3\ncat_threshold=1 4294967295 8\n"
      "end of trees\n";
  Model loaded;
  std::string reason;
  ASSERT_TRUE(loaded.load_text(text, &reason)) << reason;
  // The text gives no name, so one is set here for the writer to store.
  loaded.name = "round_trip";

  TempDir dir;
  const std::filesystem::path path = dir / "round_trip.avm";
  av::test::write_bytes(path, std::string(10000, 'x'));  // truncated by the writer
  ASSERT_TRUE(loaded.save_binary(path.string()));

  // The written bytes are exactly what the format's layout gives.
  AvmBuilder expected;
  expected.name = loaded.name;
  expected.objective = "binary sigmoid:0.75";
  expected.sigmoid = 0.75;
  expected.max_feature_idx = 3;
  expected.average_output = 1;
  expected.trees = loaded.trees;
  // Reloading alone would not notice leftover 'x' bytes, because the loader accepts trailing
  // bytes; this comparison does.
  EXPECT_EQ(read_all(path), expected.build());

  Model reread;
  // Starting from a different slope shows that 0.75 comes from the file and not from the object's
  // earlier state.
  reread.sigmoid = 5.0;
  ASSERT_TRUE(reread.load_file(path.string(), &reason)) << reason;
  expect_same_model(reread, loaded);
  EXPECT_EQ(reread.sigmoid, 0.75);

  // A model loaded from "AVM1" and written again gives the same bytes.
  const std::filesystem::path again = dir / "again.avm";
  ASSERT_TRUE(reread.save_binary(again.string()));
  EXPECT_EQ(read_all(again), read_all(path));
}

TEST(ModelFile, SaveFailsWhereItCannotWrite) {
  TempDir dir;
  Model model;
  model.trees = {constant_tree(1.0)};
  // The writer must not create missing folders; the path in the next check is itself a folder and
  // cannot be written as a file.
  EXPECT_FALSE(model.save_binary((dir / "no_such_folder" / "m.avm").string()));
  EXPECT_FALSE(model.save_binary(dir.path().string()));
}

TEST(BinaryModel, TreeCountIsBounded) {
  // One serialised constant tree, repeated: the limit refuses the file before
  // millions of trees are built in memory, while a thousand load.
  AvmBuilder header;
  header.max_feature_idx = 0;
  AvmBuilder one = header;
  one.trees = {av::test::constant_tree(0.5)};
  const std::string head = header.build();
  // The tree count takes the same room whether it is 0 or 1, so both headers are equally long and
  // the rest is the bare tree record.
  const std::string tree = one.build().substr(head.size());

  auto file_of = [&](uint32_t count) {
    AvmBuilder f = header;
    // Set by hand because the builder holds no trees here; the records are appended below.
    f.tree_count = count;
    std::string bytes = f.build();
    bytes.reserve(bytes.size() + tree.size() * count);
    for (uint32_t i = 0; i < count; ++i) bytes += tree;
    return bytes;
  };
  // All kMaxModelTrees + 1 records are really present, so the limit, not a lack of bytes, causes
  // this refusal.
  EXPECT_EQ(binary_load_outcome(file_of(kMaxModelTrees + 1)), "corrupt model file <path>");
  EXPECT_EQ(binary_load_outcome(file_of(1000)), "ok 1000");
}

}  // namespace
}  // namespace ai
