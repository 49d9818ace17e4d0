/*
 * Appends a pair count and 32 signed bins for the Rich header: the decimal text of a pair's first
 * word picks bin and sign, its second word is the amount.
 */
#include <string>

#include "features/feature_hasher.hpp"
#include "features/internal/pe_groups.hpp"
#include "pe/pe.hpp"

namespace ember::internal {
namespace {

constexpr int32_t kRichBins = 32;

}  // namespace

void append_rich_header(std::vector<float>& out, const PE& pe) {
  if (!pe.has_rich_header || pe.rich_values.empty()) {
    out.resize(out.size() + kRichHeaderCount, 0.0f);
    return;
  }
  const std::vector<uint32_t>& words = pe.rich_values;
  FeatureHasher by_comp_id(kRichBins, true);
  // Whole pairs only; an odd last word is ignored.
  for (size_t k = 0; 2 * k + 1 < words.size(); ++k) {
    if (words[2 * k + 1] != 0) {
      by_comp_id.add_pair(std::to_string(words[2 * k]), static_cast<double>(words[2 * k + 1]));
    }
  }
  // Pairs whose second word is 0 still count here, though they reach no bin.
  out.push_back(static_cast<float>(words.size() / 2));
  by_comp_id.append_to(out);
}

}  // namespace ember::internal
