#include <string>

#include "features/feature_hasher.hpp"
#include "features/internal/pe_groups.hpp"
#include "pe/pe.hpp"

namespace ember::internal {
namespace {

constexpr int32_t kExportBins = 128;

}  // namespace

void append_exports(std::vector<float>& out, const PE& pe) {
  if (!pe.has_exports || pe.exports.empty()) {
    out.resize(out.size() + kExportsCount, 0.0f);
    return;
  }
  FeatureHasher by_name(kExportBins, true);
  for (const ExportSymbol& sym : pe.exports) {
    if (sym.name && !sym.name->empty()) {
      by_name.add(std::string_view(*sym.name).substr(0, kMaxHashedSymbolName));
    } else {
      by_name.add("ordinal" + std::to_string(sym.ordinal));
    }
  }
  // The first value is the bin count, as trained, not the number of exports.
  out.push_back(static_cast<float>(kExportBins));
  by_name.append_to(out);
}

}  // namespace ember::internal
