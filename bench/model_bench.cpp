// Scoring with a 1,000-tree model of 64 leaves per tree over the detector's
// 2568 features, and loading that model from "AVM1". The model is generated
// here: balanced trees with random splits, one node in eight categorical and
// the missing-value types mixed; one feature in sixteen is NaN.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "ai/detector.hpp"
#include "ai/model.hpp"
#include "bench_util.hpp"
#include "features/feature_vector.hpp"

namespace {

constexpr int32_t kFeatures = static_cast<int32_t>(ember::kFeatureCount);
constexpr int kTrees = 1000;
constexpr int32_t kLeaves = 64;

// Builds a complete tree in heap order: node n has children 2n+1 and 2n+2, so 63 internal nodes
// give exactly 64 leaves, all at depth 6. The caller's generator advances with each call, which
// makes the trees of one model differ while a fixed seed keeps the sequence of draws repeatable.
ai::Tree random_tree(std::mt19937& random) {
  constexpr int32_t internal_nodes = kLeaves - 1;
  std::uniform_int_distribution<int32_t> feature(0, kFeatures - 1);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  ai::Tree tree;
  tree.num_leaves = kLeaves;
  // One bitset of a single 32-bit word, shared by the categorical nodes, which store 0.0 as their
  // threshold instead of drawing a split value.
  tree.cat_boundaries = {0, 1};
  tree.cat_threshold = {0x5A5A5A5Au};
  for (int32_t node = 0; node < internal_nodes; ++node) {
    const bool categorical = random() % 8 == 0;
    tree.split_feature.push_back(feature(random));
    tree.threshold.push_back(categorical ? 0.0 : value(random));
    // Categorical, or a numerical node with a random missing type and default side.
    tree.decision_type.push_back(
        categorical ? 1 : static_cast<uint8_t>((random() % 3) << 2 | (random() % 2) << 1));
    // Child numbers from 63 up are leaves, stored as the complement of the leaf index so that a
    // negative link means a leaf. Node 31 has children 63 and 64, hence links -1 and -2 for leaves
    // 0 and 1. The odd child is the left one.
    for (const int32_t child : {2 * node + 1, 2 * node + 2}) {
      const int32_t link = child < internal_nodes ? child : ~(child - internal_nodes);
      (child % 2 ? tree.left_child : tree.right_child).push_back(link);
    }
  }
  // Dividing by 10 keeps each leaf within 0.1 of zero, so 1,000 trees sum to at most 100 in
  // magnitude.
  for (int32_t leaf = 0; leaf < kLeaves; ++leaf) tree.leaf_value.push_back(value(random) / 10);
  return tree;
}

// Built on the first call and then shared read-only; initialisation of a local static is
// thread-safe, which the four-thread run relies on.
const ai::Model& bench_model() {
  static const ai::Model model = [] {
    ai::Model m;
    m.name = "bench";
    m.objective = "binary sigmoid:1";
    m.max_feature_idx = kFeatures - 1;
    std::mt19937 random(7);
    for (int i = 0; i < kTrees; ++i) m.trees.push_back(random_tree(random));
    return m;
  }();
  return model;
}

std::vector<std::vector<float>> feature_vectors(size_t count) {
  std::mt19937 random(11);
  std::uniform_real_distribution<float> value(-1.5f, 1.5f);
  std::vector<std::vector<float>> vectors(count, std::vector<float>(kFeatures));
  for (auto& features : vectors) {
    for (float& f : features) {
      // A NaN survives the rounding below, so the share of missing values stays one in sixteen.
      // Otherwise -0.73 becomes category 14, and no category exceeds 30, which fits the trees'
      // 32-bit set.
      f = random() % 16 == 0 ? std::numeric_limits<float>::quiet_NaN() : value(random);
      if (random() % 4 == 0) f = std::floor(std::fabs(f) * 20);  // category-like values
    }
  }
  return vectors;
}

void BM_PredictProba(benchmark::State& state) {
  const ai::Model& model = bench_model();
  // Each thread makes its own identical set before timing starts.
  const auto vectors = feature_vectors(256);
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.predict_proba(vectors[next].data()));
    next = (next + 1) % vectors.size();
  }
  state.SetItemsProcessed(state.iterations());
  // Counters are summed over threads by default; averaging keeps this at 1000 with four threads
  // instead of 4000.
  state.counters["trees"] = benchmark::Counter(kTrees, benchmark::Counter::kAvgThreads);
  state.counters["leaves_per_tree"] = benchmark::Counter(kLeaves, benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_PredictProba)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

void BM_LoadAvm(benchmark::State& state) {
  // The process id keeps simultaneous runs from overwriting each other's file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("corvelane-bench-model-" + std::to_string(::getpid()) + ".avm");
  if (!bench_model().save_binary(path.string())) {
    state.SkipWithError("cannot write the model");
    return;
  }
  for (auto _ : state) {
    // A fresh model each time, so freeing the previous trees is timed along with loading.
    ai::Model model;
    std::string reason;
    if (!model.load_file(path.string(), &reason)) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(model.trees.size());
  }
  state.counters["file_MiB"] = static_cast<double>(std::filesystem::file_size(path)) / 1048576.0;
  // The peak is that of the whole process, including the generated model and earlier benchmarks.
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  std::filesystem::remove(path);
}
BENCHMARK(BM_LoadAvm)->Unit(benchmark::kMillisecond);

// The detector end to end on a mingw-built PE image: gate, feature extraction
// (parse, Authenticode summary, every group) and the 1,000-tree model.
void BM_DetectorScorePe(benchmark::State& state) {
  std::ifstream in(std::string(AV_FIXTURE_DIR) + "/hello64.exe", std::ios::binary);
  const std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  ai::Detector detector;
  detector.by_kind["Win64"] = std::make_shared<ai::Model>(bench_model());
  // An untimed trial run, so that the loop never measures an image the detector declines to score.
  if (!detector.score(image).scored) {
    state.SkipWithError("the fixture was not scored as a Win64 program");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(detector.score(image).probability);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_DetectorScorePe)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
