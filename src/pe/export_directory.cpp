// Export directory: symbols exported by name, then those exported by ordinal only.

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "pe/internal/directory_steps.hpp"
#include "pe/limits.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

constexpr int64_t kExportDirectorySize = 40;
constexpr const char* kUnreadable = "Error parsing export directory at RVA: ";

// Drops the two leading characters of hex_string's result; substr would throw if that result were
// shorter than two.
std::string hex_bare(uint64_t value) { return hex_string(value).substr(2); }

}  // namespace

// Returns true only after replacing `exports`. Every false return leaves `exports` as it was and
// drops the symbols gathered so far, so a failure late in the ordinal pass also loses the names
// already found.
bool PE::parse_export_directory(int64_t rva, int64_t size) {
  const auto unreadable = [&] {
    warn(kUnreadable + hex_string(static_cast<uint64_t>(rva)));
    return false;
  };
  const std::optional<RecordView> read =
      read_whole_record(rva, kExportDirectorySize, "IMAGE_EXPORT_DIRECTORY", kUnreadable);
  if (!read) return false;
  const av::ByteView h = read->bytes;
  // Needed at the very end: a header of zeros that yields no symbols counts as no directory, while
  // a non-zero header with no symbols still succeeds.
  const bool all_nul = std::all_of(h.begin(), h.end(), [](uint8_t b) { return b == 0; });
  // Held in 64 bits so that adding an index cannot wrap: base 0xFFFFFFFF plus index 1 gives
  // ordinal 0x100000000.
  const uint64_t base = *h.read_le<uint32_t>(16);
  const uint32_t number_of_functions = *h.read_le<uint32_t>(20);
  const uint32_t number_of_names = *h.read_le<uint32_t>(24);
  const uint32_t address_of_functions = *h.read_le<uint32_t>(28);
  const uint32_t address_of_names = *h.read_le<uint32_t>(32);
  const uint32_t address_of_name_ordinals = *h.read_le<uint32_t>(36);

  // Each table is read only as far as the file goes, whatever its count says.
  const auto read_table = [&](uint32_t table_rva, uint32_t count) -> std::optional<av::ByteView> {
    // The count is widened before the multiplication, because 0xFFFFFFFF entries of 4 bytes do not
    // fit in 32 bits.
    const int64_t room = file_size() - get_offset_from_rva(table_rva);
    return data_view(table_rva, std::min<int64_t>(int64_t{count} * 4, room));
  };
  av::ByteView names_table, ordinals_table, functions_table;
  // A table address that cannot be translated throws, and one that cannot be read gives no value;
  // both end in the same warning and a false return.
  try {
    const auto names = read_table(address_of_names, number_of_names);
    if (!names) return unreadable();
    const auto ordinals = read_table(address_of_name_ordinals, number_of_names);
    if (!ordinals) return unreadable();
    const auto functions = read_table(address_of_functions, number_of_functions);
    if (!functions) return unreadable();
    names_table = *names;
    ordinals_table = *ordinals;
    functions_table = *functions;
  } catch (const PEFormatError&) {
    return unreadable();
  }

  // Entries of a table that can lie in its section (or the file).
  const auto entries_within_reach = [&](uint32_t table_rva, uint32_t count) {
    int64_t bound = file_size();
    if (const Section* s = get_section_by_rva(table_rva)) {
      // Bytes from the table to the end of its section's data. A section at 0x1000 with 0x200
      // bytes and a table at 0x1100 leave 0x100 bytes, so at most 64 entries. A table past the
      // data gives a bound of zero or less, and the pass over it does not run.
      bound = int64_t{s->VirtualAddress} + static_cast<int64_t>(section_data_view(*s).size()) -
              table_rva;
    }
    return std::min<int64_t>(count, bound / 4);
  };
  // An address inside the export directory's own range [rva, rva + size) points to forwarder text
  // instead of code.
  const auto is_forwarder = [&](uint64_t address) {
    return static_cast<int64_t>(address) >= rva && static_cast<int64_t>(address) < rva + size;
  };

  // The forwarder text (up to kMaxForwarderRead bytes) is never used: of its
  // read only the section lookup, which moves the lookup cache, has an effect.
  // Scanning a megabyte per entry instead would take seconds on a crafted table.
  const auto read_forwarder = [&](uint32_t address) { get_section_by_rva(address); };

  std::vector<ExportSymbol> symbols;

  // Name pass.
  const int64_t names = entries_within_reach(address_of_names, number_of_names);
  if (names >= 1) {
    if (ordinals_table.size() < 2) return false;
    int failures = kExportNameFailures;
    // Names are counted where they lie in the file, which outlives the walk.
    std::map<std::pair<std::string_view, uint32_t>, int> pair_counts;
    // Set when the name table itself proves unusable. The walk then stops with one warning, but
    // the symbols found so far stay and the ordinal pass still runs.
    bool give_up = false;
    for (int64_t i = 0; i < names; ++i) {
      const std::optional<uint16_t> k =
          ordinals_table.read_le<uint16_t>(2 * static_cast<size_t>(i));
      if (!k) return false;
      // The name's position selects an ordinal entry, and that entry selects the function. For i =
      // 3 the ordinal is at byte 6; if it holds 5, the address is at byte 20 and the exported
      // ordinal is base + 5.
      const std::optional<uint32_t> address = functions_table.read_le<uint32_t>(4 * size_t{*k});
      if (!address) return false;
      if (*address == 0) continue;
      if (is_forwarder(*address)) {
        read_forwarder(*address);
        // A forwarder whose address cannot be translated is skipped without touching the failure
        // budget.
        try {
          get_offset_from_rva(*address);
        } catch (const PEFormatError&) {
          continue;
        }
      }
      const std::optional<uint32_t> name_rva =
          names_table.read_le<uint32_t>(4 * static_cast<size_t>(i));
      if (!name_rva) {
        give_up = true;
        break;
      }
      const std::string_view name = *string_view_at_rva(*name_rva, kMaxExportNameRead);
      if (!internal::is_export_name(name)) {
        give_up = true;
        break;
      }
      try {
        get_offset_from_rva(*name_rva);
      } catch (const PEFormatError&) {
        failures -= 2;  // the translation is tried twice
        // With a budget of 10, for instance, the fifth untranslatable name ends the pass.
        if (failures <= 0) {
          give_up = true;
          break;
        }
        continue;
      }
      // Repeats are counted per name and address together, so one name at two addresses makes two
      // separate entries.
      const int count = ++pair_counts[{name, *address}];
      if (count > kMaxRepeatedExportNames) {
        warn("Export directory contains more than 10 repeated entries (" + std::string(name) +
             ", " + hex_string(*address) + "). Assuming corrupt.");
        break;
      }
      // The map's size is the number of distinct pairs. Both limit checks come before push_back,
      // so the entry that trips one is not exported, and neither sets give_up.
      if (pair_counts.size() > kMaxExportEntries) {
        warn("Export directory contains more than " + std::to_string(kMaxExportEntries) +
             " symbol entries. Assuming corrupt.");
        break;
      }
      // The results are discarded; these calls matter because a failed translation throws out of
      // this function, as no handler encloses them.
      get_offset_from_rva(int64_t{address_of_name_ordinals} + 2 * i);
      get_offset_from_rva(int64_t{address_of_functions} + 4 * int64_t{*k});
      symbols.push_back({std::string(name), base + *k});
    }
    if (give_up) {
      warn("RVA AddressOfNames in the export directory points to an invalid address: " +
           hex_bare(address_of_names));
    }
  }

  // Ordinal pass.
  std::set<uint64_t> used;
  // Keeps a function that was exported by name from being listed again. With base 1, a name using
  // index 0 takes ordinal 1, so idx 0 is skipped below.
  for (const ExportSymbol& s : symbols) used.insert(s.ordinal);
  const int64_t functions = entries_within_reach(address_of_functions, number_of_functions);
  int failures = kExportAddressFailures;
  std::map<std::optional<uint32_t>, int> address_counts;
  for (int64_t idx = 0; idx < functions; ++idx) {
    const uint64_t ordinal = base + static_cast<uint64_t>(idx);
    if (used.count(ordinal)) continue;
    const std::optional<uint32_t> address =
        functions_table.read_le<uint32_t>(4 * static_cast<size_t>(idx));
    // An entry beyond the bytes read is not skipped: until the budget runs out it is counted under
    // the empty key and still exported by its ordinal.
    if (!address) {
      if (--failures == 0) {
        warn("RVA AddressOfFunctions in the export directory points to an invalid address: " +
             hex_bare(address_of_functions));
        return false;
      }
    } else if (*address == 0) {
      continue;
    } else if (is_forwarder(*address)) {
      read_forwarder(*address);
    }
    const int count = ++address_counts[address];
    if (count > kMaxRepeatedExportOrdinals) {
      warn("Export directory contains more than " + std::to_string(kMaxRepeatedExportOrdinals) +
           " repeated ordinal entries (" + hex_string(address.value_or(0)) +
           "). Assuming corrupt.");
      break;
    }
    if (address_counts.size() > kMaxExportEntries) {
      warn("Export directory contains more than " + std::to_string(kMaxExportEntries) +
           " ordinal entries. Assuming corrupt.");
      break;
    }
    symbols.push_back({std::nullopt, ordinal});
  }

  if (symbols.empty() && all_nul) return false;
  exports = std::move(symbols);
  return true;
}

namespace internal {

// The flag is raised only on success, after `exports` has been filled.
void run_export_step(PE& pe, int64_t rva, int64_t size) {
  if (pe.parse_export_directory(rva, size)) pe.has_exports = true;
}

}  // namespace internal
}  // namespace ember
