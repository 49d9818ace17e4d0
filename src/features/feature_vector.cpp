#include "features/feature_vector.hpp"

#include "features/internal/byte_counts.hpp"
#include "features/internal/feature_groups.hpp"

namespace ember {
namespace {

/// Values of the groups that only a PE file fills.
constexpr size_t kPeGroupsCount = kFeatureCount - feature_offset::kHeader;

}  // namespace

std::vector<float> extract_features(const std::vector<uint8_t>& bytes, FileFacts* facts) {
  const internal::ByteCounts counts = internal::count_bytes(bytes.data(), bytes.size());
  const double entropy = internal::entropy_from_counts(counts, bytes.data(), bytes.size());
  const bool is_pe = false;

  std::vector<float> out;
  out.reserve(kFeatureCount);
  internal::append_general(out, bytes, entropy, is_pe);
  internal::append_byte_histogram(out, counts);
  internal::append_byte_entropy_histogram(out, bytes.data(), bytes.size());
  internal::append_strings(out, bytes.data(), bytes.size());
  out.resize(out.size() + kPeGroupsCount, 0.0f);

  if (facts) {
    facts->entropy = entropy;
    facts->overlay_size = 0.0;
    facts->is_pe = is_pe;
    facts->imports.clear();
    facts->kind = FileKind::Other;
    facts->kind = non_pe_kind(bytes);
  }
  return out;
}

}  // namespace ember
