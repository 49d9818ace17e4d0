#include "features/internal/pe_groups.hpp"
#include "pe/pe.hpp"

namespace ember::internal {
namespace {

/// Positions of the two presence flags after the 16 (Size, VirtualAddress) pairs.
constexpr size_t kRelocationsFlag = 32;
constexpr size_t kDynamicRelocationsFlag = 33;

}  // namespace

void append_data_directories(std::vector<float>& out, const PE& pe) {
  float values[kDataDirectoriesCount] = {};
  // The last entry of the array is left out, as trained (with 16 entries, index 15).
  for (size_t i = 0; i + 1 < pe.data_directories.size(); ++i) {
    const DataDirectory& dir = pe.data_directories[i];
    // Indexes are positions 0 to 15; this only keeps a corrupt value inside the group.
    if (dir.index < 0 || static_cast<size_t>(dir.index) * 2 + 1 >= kRelocationsFlag) continue;
    values[2 * dir.index] = static_cast<float>(dir.Size);
    values[2 * dir.index + 1] = static_cast<float>(dir.VirtualAddress);
  }
  values[kRelocationsFlag] = pe.has_relocations ? 1.0f : 0.0f;
  values[kDynamicRelocationsFlag] =
      (pe.has_load_config && pe.has_dynamic_relocations) ? 1.0f : 0.0f;
  out.insert(out.end(), std::begin(values), std::end(values));
}

}  // namespace ember::internal
