#include <set>
#include <string>
#include <unordered_map>

#include "features/feature_hasher.hpp"
#include "features/feature_text.hpp"
#include "features/internal/pe_groups.hpp"
#include "pe/pe.hpp"

namespace ember::internal {
namespace {

constexpr int32_t kLibraryBins = 256;
constexpr int32_t kFunctionBins = 1024;

struct Library {
  std::string name;
  std::vector<std::string> entries;
};

/// One element per distinct library name; a repeated descriptor replaces the
/// entries of the first one in its list position.
std::vector<Library> collect_libraries(const PE& pe) {
  std::vector<Library> libraries;
  std::unordered_map<std::string, size_t> position;
  for (const ImportDesc& desc : pe.imports) {
    auto [it, added] = position.try_emplace(desc.dll, libraries.size());
    if (added) {
      libraries.push_back({desc.dll, {}});
    } else {
      libraries[it->second].entries.clear();
    }
    std::vector<std::string>& entries = libraries[it->second].entries;
    for (const ImportSymbol& sym : desc.symbols) {
      if (sym.name && !sym.name->empty()) {
        entries.push_back(sym.name->substr(0, kMaxHashedSymbolName));
      } else if (sym.ordinal) {
        entries.push_back(desc.dll + ":ordinal" + std::to_string(*sym.ordinal));
      }
    }
  }
  return libraries;
}

}  // namespace

void append_imports(std::vector<float>& out, const PE& pe, std::vector<std::string>& import_texts) {
  if (!pe.has_imports) {
    out.resize(out.size() + kImportsCount, 0.0f);
    return;
  }
  const std::vector<Library> libraries = collect_libraries(pe);

  std::set<std::string> lower_names;
  for (const Library& lib : libraries) lower_names.insert(to_lower_ascii(lib.name));
  FeatureHasher by_library(kLibraryBins, false);
  for (const std::string& name : lower_names) by_library.add(name);

  FeatureHasher by_function(kFunctionBins, false);
  size_t texts = 0;
  for (const Library& lib : libraries) {
    const std::string prefix = to_lower_ascii(lib.name) + ":";
    for (const std::string& entry : lib.entries) {
      std::string text = prefix + entry;
      by_function.add(text);
      import_texts.push_back(std::move(text));
      ++texts;
    }
  }

  out.push_back(static_cast<float>(static_cast<double>(texts)));
  out.push_back(static_cast<float>(static_cast<double>(lower_names.size())));
  by_library.append_to(out);
  by_function.append_to(out);
}

}  // namespace ember::internal
