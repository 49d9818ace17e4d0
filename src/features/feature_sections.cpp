/*
 * Summarises the section table and the overlay as 224 floats. Each section first becomes a
 * SectionRecord, and entry_name picks the entry section's name from those records. A second pass
 * over them counts properties, collects values for the maxima and minima, and hashes names into
 * bins. Output is pushed only after that, in a fixed order, and the overlay size is also returned
 * for extract_features to store in its facts.
 */
#include <algorithm>
#include <string>

#include "features/feature_hasher.hpp"
#include "features/internal/pe_groups.hpp"
#include "features/internal/range_entropy.hpp"
#include "features/pe_feature_tables.hpp"
#include "pe/pe.hpp"

namespace ember::internal {
namespace {

/// IMAGE_SCN_MEM_EXECUTE (also marks the fallback entry section), _READ and _WRITE.
constexpr uint32_t kMemExecute = 0x20000000;
constexpr uint32_t kMemRead = 0x40000000;
constexpr uint32_t kMemWrite = 0x80000000;
constexpr int32_t kSizeBins = 50;
constexpr int32_t kEntryBins = 10;

// One section's values, computed once. Records stand in the same order as pe.sections, and
// entry_name relies on that to use one index for both.
struct SectionRecord {
  std::string name;
  double size = 0;
  double entropy = 0;
  double vsize = 0;
  double file_ratio = 0;
  double virtual_ratio = 0;
  uint32_t characteristics = 0;
};

/// The name of the section holding the entry point (the last such one), else
/// of the first executable section with a name.
std::string entry_name(PE& pe, const std::vector<SectionRecord>& records) {
  std::string name;
  // There is no break, so with overlapping sections the last match wins. If that one has no name,
  // it clears an earlier match and the search falls through to the executable sections.
  for (size_t i = 0; i < pe.sections.size(); ++i) {
    if (pe.contains_rva(pe.sections[i], pe.AddressOfEntryPoint)) name = records[i].name;
  }
  if (!name.empty()) return name;
  for (size_t i = 0; i < pe.sections.size(); ++i) {
    if ((records[i].characteristics & kMemExecute) && !records[i].name.empty()) {
      return records[i].name;
    }
  }
  return {};
}

// The list must not be empty, because the iterators are dereferenced unchecked. The caller ensures
// this by adding a 0.0 to each list first.
void push_max_min(std::vector<float>& out, const std::vector<double>& list) {
  const auto [low, high] = std::minmax_element(list.begin(), list.end());
  out.push_back(static_cast<float>(*high));
  out.push_back(static_cast<float>(*low));
}

}  // namespace

double append_sections(std::vector<float>& out, PE& pe, const std::vector<uint8_t>& bytes,
                       const ByteCounts& counts) {
  const double file_size = static_cast<double>(bytes.size());
  RangeEntropy entropies(bytes.data(), bytes.size(), counts);

  std::vector<SectionRecord> records;
  records.reserve(pe.sections.size());
  for (const Section& s : pe.sections) {
    SectionRecord r;
    r.name = s.name_str();
    r.size = static_cast<double>(s.SizeOfRawData);
    const av::ByteView raw = pe.section_data_view(s);
    // The offset is a pointer difference, so a non-empty view has to point into `bytes` itself,
    // not into a copy.
    r.entropy = raw.empty() ? 0.0 : entropies.entropy(raw.data() - bytes.data(), raw.size());
    r.vsize = static_cast<double>(s.VirtualSize);
    r.file_ratio = r.size / file_size;
    // A virtual size of 0 is replaced by 1 as divisor, so a raw size of 512 then gives a ratio of
    // 512.
    r.virtual_ratio = r.size / (s.VirtualSize == 0 ? 1.0 : r.vsize);
    r.characteristics = s.Characteristics;
    records.push_back(std::move(r));
  }
  const std::string entry = entry_name(pe, records);

  double overlay_size = 0, overlay_ratio = 0, overlay_entropy = 0;
  const std::optional<int64_t> overlay = pe.get_overlay_data_start_offset();
  // A start at or past the end means no overlay, and all three values stay 0. In a file of 1000
  // bytes, a start of 900 gives size 100 and ratio 0.1.
  if (overlay && *overlay >= 0 && static_cast<uint64_t>(*overlay) < bytes.size()) {
    const size_t start = static_cast<size_t>(*overlay);
    overlay_size = static_cast<double>(bytes.size() - start);
    overlay_ratio = overlay_size / file_size;
    overlay_entropy = entropies.entropy(start, bytes.size() - start);
  }

  size_t zero_size = 0, unnamed = 0, read_execute = 0, writable = 0;
  std::vector<double> entropy_list, ratio_list, virtual_list;
  FeatureHasher by_size(kSizeBins, true), by_vsize(kSizeBins, true), by_entropy(kSizeBins, true);
  FeatureHasher by_flag(kSizeBins, true), by_entry(kEntryBins, true);
  std::string flag_text;
  for (const SectionRecord& r : records) {
    // The comparisons yield 0 or 1, so each line counts the sections that meet its condition.
    zero_size += r.size == 0;
    unnamed += r.name.empty();
    read_execute += (r.characteristics & kMemRead) && (r.characteristics & kMemExecute);
    writable += (r.characteristics & kMemWrite) != 0;
    entropy_list.push_back(r.entropy);
    ratio_list.push_back(r.file_ratio);
    virtual_list.push_back(r.virtual_ratio);
    // The section name picks the bin and sign, and the measurement is the amount added, so
    // sections sharing a name add up in one bin.
    if (r.size != 0) by_size.add_pair(r.name, r.size);
    if (r.vsize != 0) by_vsize.add_pair(r.name, r.vsize);
    if (r.entropy != 0) by_entropy.add_pair(r.name, r.entropy);
    // Each characteristic the section has, in table order, hashed as "name:FLAG".
    for (const SectionFlagName& flag : section_flag_names) {
      if ((flag.mask & r.characteristics) == 0) continue;
      flag_text.assign(r.name).append(":").append(flag.name);
      by_flag.add(flag_text);
    }
  }
  // Added even when no entry section was found: the empty name is hashed like any other.
  by_entry.add(entry);
  // The overlay takes part in the entropy and file-ratio extremes, but not in the virtual ratio.
  // The extra 0.0 keeps the lists filled without sections; as ratios are never negative, it also
  // makes their minimum 0.
  entropy_list.insert(entropy_list.end(), {overlay_entropy, 0.0});
  ratio_list.insert(ratio_list.end(), {overlay_ratio, 0.0});
  virtual_list.push_back(0.0);

  // The order is 5 counts, 6 extremes, 210 bins and 3 overlay values.
  out.push_back(static_cast<float>(static_cast<double>(records.size())));
  for (size_t count : {zero_size, unnamed, read_execute, writable})
    out.push_back(static_cast<float>(count));
  push_max_min(out, entropy_list);
  push_max_min(out, ratio_list);
  push_max_min(out, virtual_list);
  for (const FeatureHasher* h : {&by_size, &by_vsize, &by_entropy, &by_flag, &by_entry})
    h->append_to(out);
  out.push_back(static_cast<float>(overlay_size));
  out.push_back(static_cast<float>(overlay_ratio));
  out.push_back(static_cast<float>(overlay_entropy));
  return overlay_size;
}

}  // namespace ember::internal
