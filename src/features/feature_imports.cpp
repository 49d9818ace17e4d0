/*
 * Describes the import table by two counts and two hashed histograms, 1282 values in all, or as
 * many zeros without imports. Descriptors are first reduced to one per library name; each of their
 * symbols then becomes a text that is both hashed and handed to the caller through import_texts.
 */
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "features/feature_hasher.hpp"
#include "features/feature_text.hpp"
#include "features/internal/pe_groups.hpp"
#include "pe/pe.hpp"

namespace ember::internal {
namespace {

constexpr int32_t kLibraryBins = 256;
constexpr int32_t kFunctionBins = 1024;

/// One descriptor per distinct library name, in the order the names first
/// appear: a repeated name's later descriptor takes the earlier one's place,
/// so only its entries count.
std::vector<const ImportDesc*> counted_descriptors(const PE& pe) {
  std::vector<const ImportDesc*> libraries;
  // Keys are compared with case intact and view the names in pe.imports. For A.dll, B.dll, A.dll
  // the result is the third descriptor, then the second.
  std::unordered_map<std::string_view, size_t> position;
  for (const ImportDesc& desc : pe.imports) {
    const auto [it, added] = position.try_emplace(desc.dll, libraries.size());
    if (added) {
      libraries.push_back(&desc);
    } else {
      libraries[it->second] = &desc;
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
  // Names differing only in case remain separate descriptors, but merge here and count as one
  // library.
  std::set<std::string> lower_names;
  FeatureHasher by_function(kFunctionBins, false);
  size_t texts = 0;
  for (const ImportDesc* desc : counted_descriptors(pe)) {
    const std::string lower = to_lower_ascii(desc->dll);
    lower_names.insert(lower);
    const std::string prefix = lower + ":";
    for (const ImportSymbol& sym : desc->symbols) {
      std::string text = prefix;
      if (sym.name && !sym.name->empty()) {
        text.append(*sym.name, 0, kMaxHashedSymbolName);
      } else if (sym.ordinal) {
        // The library appears twice, first in lower case, then as spelled in the file:
        // "foo.dll:Foo.dll:ordinal7".
        text += desc->dll + ":ordinal" + std::to_string(*sym.ordinal);
      } else {
        // An entry with neither name nor ordinal is not counted, hashed or reported.
        continue;
      }
      // Hashing has to come before the move on the next line, which gives the text away.
      by_function.add(text);
      import_texts.push_back(std::move(text));
      ++texts;
    }
  }
  FeatureHasher by_library(kLibraryBins, false);
  for (const std::string& name : lower_names) by_library.add(name);

  out.push_back(static_cast<float>(static_cast<double>(texts)));
  out.push_back(static_cast<float>(static_cast<double>(lower_names.size())));
  by_library.append_to(out);
  by_function.append_to(out);
}

}  // namespace ember::internal
