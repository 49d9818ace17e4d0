/*
 * Appends seven floats: the file's size, the entropy passed in, a PE flag and the first four
 * bytes, with zeros where the file is shorter.
 */
#include "features/internal/feature_groups.hpp"

namespace ember::internal {

void append_general(std::vector<float>& out, const std::vector<uint8_t>& bytes, double entropy,
                    bool is_pe) {
  out.push_back(static_cast<float>(bytes.size()));
  out.push_back(static_cast<float>(entropy));
  out.push_back(is_pe ? 1.0f : 0.0f);
  for (size_t i = 0; i < 4; ++i)
    out.push_back(i < bytes.size() ? static_cast<float>(bytes[i]) : 0.0f);
}

}  // namespace ember::internal
