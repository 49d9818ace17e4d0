// Parses arbitrary bytes as a PE file, then drives the address operations and
// the relocation and exception walks, and reads the results the consumers use
// over whatever was parsed; finally the feature extraction, the parser's one
// consumer, runs over the same bytes.

#include <cstdint>
#include <vector>

#include "features/feature_vector.hpp"
#include "pe/pe.hpp"

namespace {

/// Runs `step`, which may rule the file out or fail on its data.
template <class Step>
void guarded(Step step) {
  try {
    step();
  } catch (const ember::PEFormatError&) {
  } catch (const ember::NotPE&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  try {
    ember::PE pe(bytes);
    size_t sink = pe.warnings.size() + pe.header.size();
    for (const ember::Section& s : pe.sections) {
      sink += s.name_str().size();
      sink += pe.section_data_view(s).size();
      sink += pe.contains_rva(s, pe.AddressOfEntryPoint);
    }
    for (const ember::DataDirectory& d : pe.data_directories) {
      if (const auto view = pe.data_view(d.VirtualAddress, d.Size)) sink += view->size();
      sink += pe.get_string_at_rva(d.VirtualAddress, 64).value_or("").size();
      sink += pe.get_dword_at_rva(d.VirtualAddress).value_or(0);
      sink += pe.get_section_by_offset(d.VirtualAddress) != nullptr;
      try {
        sink += pe.get_string_u_at_rva(d.VirtualAddress, d.Size / 2).size();
      } catch (const ember::PEFormatError&) {
      }
    }
    for (const ember::ImportDesc& d : pe.imports) {
      sink += d.dll.size();
      for (const ember::ImportSymbol& s : d.symbols)
        sink += s.name.value_or("").size() + s.ordinal.value_or(0);
    }
    for (const ember::ExportSymbol& e : pe.exports) sink += e.name.value_or("").size() + e.ordinal;
    sink += pe.rich_values.size();
    sink += pe.get_overlay_data_start_offset().value_or(0);
    sink += pe.normalize_import_va(pe.ImageBase + pe.AddressOfEntryPoint);
    // The relocation and exception walks at every directory's address,
    // whatever its kind: a crafted file can point them anywhere.
    for (const ember::DataDirectory& d : pe.data_directories) {
      guarded([&] { sink += pe.parse_relocations(d.VirtualAddress, d.Size, d.index % 6); });
      guarded([&] { sink += pe.parse_exceptions(d.VirtualAddress, d.Size); });
      guarded([&] { pe.parse_function_override(d.VirtualAddress); });
      guarded([&] {
        sink += pe.parse_dynamic_relocations(d.VirtualAddress, static_cast<uint16_t>(d.Size))
                    .value_or(std::vector<int32_t>())
                    .size();
      });
    }
    // A second run appends warnings and rich values again and replaces the lists.
    pe.full_load();
    volatile size_t keep = sink + pe.warnings.size();
    (void)keep;
  } catch (const ember::PEFormatError&) {
  } catch (const ember::NotPE&) {
  }
  ember::FileFacts facts;
  volatile size_t features = ember::extract_features(bytes, &facts).size();
  (void)features;
  return 0;
}
