// Extracts the feature vector and the facts of arbitrary bytes.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "features/feature_vector.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  ember::FileFacts facts;
  const std::vector<float> features = ember::extract_features(bytes, &facts);
  if (features.size() != ember::kFeatureCount) std::abort();
  (void)ember::kind_name(facts.kind);
  return 0;
}
