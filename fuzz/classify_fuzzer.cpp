// Classifies arbitrary bytes with the model and archive steps on, and checks
// that reading an archive's directory in small windows agrees with reading it
// whole.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ai/detector.hpp"
#include "scan/scanner.hpp"
#include "scan/zip_reader.hpp"

namespace {

/// A detector whose general model grades a buffer by its entropy (feature 1):
/// clean up to 4 bits per byte, suspicious up to 6, malware above, so that
/// fuzzed content and its archive members reach every outcome of the model step.
std::shared_ptr<ai::Detector> entropy_detector() {
  ai::Tree tree;
  tree.num_leaves = 3;
  tree.split_feature = {1, 1};
  tree.threshold = {4.0, 6.0};
  tree.decision_type = {0, 0};
  tree.left_child = {-1, -2};
  tree.right_child = {1, -3};
  tree.leaf_value = {-1.0, 0.4, 2.6};  // probabilities 0.27, 0.60 and 0.93
  auto model = std::make_shared<ai::Model>();
  model->name = "entropy";
  model->objective = "binary sigmoid:1";
  model->max_feature_idx = 1;
  model->trees = {tree};
  auto detector = std::make_shared<ai::Detector>();
  detector->models = {model};
  detector->all_model = model;
  return detector;
}

/// What the reader yields for `bytes`, entry by entry.
std::string read_all(const uint8_t* data, size_t size, size_t entries_per_open, bool& opened) {
  av::ZipReader reader(entries_per_open);
  opened = reader.open(av::ByteView(data, size));
  if (!opened) return {};
  std::string out = std::to_string(reader.entry_count());
  for (uint64_t i = 0; i < reader.entry_count() && i < 64; ++i) {
    av::ZipEntry entry;
    if (!reader.stat(i, entry)) {
      out += "|stat";
      continue;
    }
    out += "|" + entry.name + ":" + std::to_string(entry.size) + (entry.supported ? "s" : "u");
    std::vector<uint8_t> content;
    if (entry.supported && entry.size <= 1 << 20 && reader.extract(i, entry.size, content)) {
      out.append(content.begin(), content.end());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const av::Scanner scanner(nullptr, entropy_detector());
  const std::vector<uint8_t> bytes(data, data + size);
  const av::Threat threat = scanner.scan_bytes(bytes, "fuzz");
  if (threat.sha256.size() != 64) std::abort();

  bool whole_opened = false;
  bool windowed_opened = false;
  const std::string whole = read_all(data, size, av::kZipEntriesPerOpen, whole_opened);
  const std::string windowed = read_all(data, size, 2, windowed_opened);
  // Windows may refuse an ambiguous directory, but never read it differently.
  if (windowed_opened && (!whole_opened || windowed != whole)) std::abort();
  return 0;
}
