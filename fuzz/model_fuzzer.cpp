// Loads arbitrary bytes as a model file (AVM1 or text) and as model text; a
// model that loads is scored the way the detector scores, then written as
// AVM1 and read back, which must give the same model.

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model.hpp"
#include "features/feature_vector.hpp"

namespace {

std::string memfd_path(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  return fd < 0 ? std::string() : "/proc/self/fd/" + std::to_string(fd);
}

bool write_all(const std::string& path, const uint8_t* data, size_t size) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = std::fwrite(data, 1, size, file) == size;
  return std::fclose(file) == 0 && ok;
}

/// Feature values drawn from the input's bytes, so NaN, infinities, denormals
/// and negative zero all reach the walk.
std::vector<float> features_from(const uint8_t* data, size_t size) {
  std::vector<float> features(ember::kFeatureCount, 0.0f);
  if (size < 4) return features;
  for (size_t i = 0; i < features.size(); ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, data + (i * 4) % (size - 3), 4);
    features[i] = std::bit_cast<float>(bits);
  }
  return features;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 8) == 0);
}

bool same_model(const ai::Model& a, const ai::Model& b) {
  if (a.name != b.name || a.objective != b.objective ||
      std::bit_cast<uint64_t>(a.sigmoid) != std::bit_cast<uint64_t>(b.sigmoid) ||
      a.max_feature_idx != b.max_feature_idx || a.num_class != b.num_class ||
      a.average_output != b.average_output || a.trees.size() != b.trees.size()) {
    return false;
  }
  for (size_t i = 0; i < a.trees.size(); ++i) {
    const ai::Tree& x = a.trees[i];
    const ai::Tree& y = b.trees[i];
    if (x.num_leaves != y.num_leaves || x.split_feature != y.split_feature ||
        !same_bits(x.threshold, y.threshold) || x.decision_type != y.decision_type ||
        x.left_child != y.left_child || x.right_child != y.right_child ||
        !same_bits(x.leaf_value, y.leaf_value) || x.cat_boundaries != y.cat_boundaries ||
        x.cat_threshold != y.cat_threshold) {
      return false;
    }
  }
  return true;
}

void exercise(const ai::Model& model, const uint8_t* data, size_t size) {
  // The detector scores only models whose splits fit its feature vector.
  if (model.max_feature_idx < static_cast<int32_t>(ember::kFeatureCount)) {
    const std::vector<float> features = features_from(data, size);
    volatile double probability = model.predict_proba(features.data());
    (void)probability;
  }
  static const std::string written = memfd_path("written");
  if (written.empty() || !model.save_binary(written)) return;
  ai::Model reread;
  std::string reason;
  if (!reread.load_file(written, &reason) || !same_model(model, reread)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string input = memfd_path("model");
  std::string reason;
  if (!input.empty() && write_all(input, data, size)) {
    ai::Model model;
    if (model.load_file(input, &reason)) exercise(model, data, size);
  }
  ai::Model text_model;
  if (text_model.load_text(std::string_view(reinterpret_cast<const char*>(data), size), &reason)) {
    exercise(text_model, data, size);
  }
  return 0;
}
