// Import directory: descriptors, their lookup and address tables, and the
// names of the imported functions.

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "pe/internal/directory_steps.hpp"
#include "pe/limits.hpp"
#include "pe/ordinal_names.hpp"
#include "pe/pe.hpp"
#include "pe/text.hpp"

namespace ember {
namespace {

constexpr int64_t kImportDescriptorSize = 20;
constexpr const char* kInvalidName = "*invalid*";

/// A 64-bit table value as an RVA; values past the signed range cannot be
/// reached anyway and read as nothing.
int64_t as_rva(uint64_t value) {
  return value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(value);
}

/// Bounds seen among the hint/name addresses of one table.
struct AddressSpread {
  std::unordered_set<uint64_t> seen;
  uint64_t low = 0;
  uint64_t high = 0;

  /// Records `v`; true when it was seen before.
  bool add(uint64_t v) {
    // The first value sets both bounds; starting from the default 0 would make any high address
    // look widely spread.
    if (seen.empty()) low = high = v;
    low = std::min(low, v);
    high = std::max(high, v);
    return !seen.insert(v).second;
  }
  bool too_wide() const { return !seen.empty() && high - low > kMaxImportAddressSpread; }
};

}  // namespace

// The directory's size is not used: the walk ends at an all-zero descriptor, a failed read or one
// of the limits. A descriptor whose tables are broken draws a warning and the walk goes on.
std::vector<ImportDesc> PE::parse_import_directory(int64_t rva, int64_t /*size*/) {
  std::vector<ImportDesc> result;
  int errors = 0;
  // Each descriptor is read from the file; no file holds more than this many.
  const int64_t max_descriptors = file_size() / kImportDescriptorSize;
  for (int64_t n = 0; n <= max_descriptors; ++n) {
    const std::optional<RecordView> read =
        read_whole_record(rva, kImportDescriptorSize, "IMAGE_IMPORT_DESCRIPTOR",
                          "Error parsing the import directory at RVA: ");
    if (!read) break;
    const av::ByteView bytes = read->bytes;
    const int64_t offset = read->offset;
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) break;

    const uint32_t lookup_table = *bytes.read_le<uint32_t>(0);
    const uint32_t name_rva = *bytes.read_le<uint32_t>(12);
    const uint32_t address_table = *bytes.read_le<uint32_t>(16);
    rva += kImportDescriptorSize;
    // By now rva is past this descriptor. If either table starts before that point, both may run
    // only for the distance from the lower one to here. For a descriptor at 0x2000 with tables at
    // 0x1F00 and 0x3000 that is 0x2014 - 0x1F00 = 0x114 bytes. Otherwise the limit is the rest of
    // the file.
    const int64_t max_length = (lookup_table < rva || address_table < rva)
                                   ? rva - std::min(lookup_table, address_table)
                                   : file_size() - offset;

    std::vector<ImportSymbol> symbols;
    try {
      // parse_imports either throws or returns a value, possibly an empty list, so the dereference
      // holds.
      symbols = *parse_imports(lookup_table, address_table, max_length, false);
    } catch (const PEFormatError& e) {
      warn("Error parsing the import directory. Invalid Import data at RVA: " +
           hex_string(static_cast<uint64_t>(rva)) + " (" + e.what() + ")");
    }
    // Tested before this descriptor is judged, so with a limit of 5 the sixth descriptor ends the
    // walk even if it has symbols. Successful descriptors do not reset the count.
    if (errors == kMaxEmptyImportDescriptors) {
      warn("Too many errors parsing the import directory. Invalid import data at RVA: " +
           hex_string(static_cast<uint64_t>(rva)));
      break;
    }
    if (symbols.empty()) {
      ++errors;
      continue;
    }
    std::string dll(string_view_at_rva(name_rva, kMaxImportNameRead).value_or(""));
    // A descriptor without a library name is dropped with its symbols and does not count as an
    // error, whereas a malformed name is replaced below and its symbols stay.
    if (dll.empty()) continue;
    if (!internal::is_library_name(dll)) dll = kInvalidName;
    const std::string lower = to_lower_ascii(dll);
    if (has_ordinal_names(lower)) {
      // Gives ordinal imports of these libraries a name while keeping the ordinal. An ordinal the
      // table lacks, say 123, becomes "ord123".
      for (ImportSymbol& symbol : symbols) {
        if (!symbol.ordinal || symbol.name) continue;
        const std::optional<std::string_view> known = ordinal_name(lower, *symbol.ordinal);
        symbol.name = known ? std::string(*known) : "ord" + std::to_string(*symbol.ordinal);
      }
    }
    result.push_back({std::move(dll), std::move(symbols)});
  }

  size_t total = 0;
  size_t suspicious = 0;
  for (const ImportDesc& desc : result) {
    total += desc.symbols.size();
    for (const ImportSymbol& symbol : desc.symbols) {
      if (symbol.name && (symbol.name->starts_with("LoadLibrary") ||
                          symbol.name->starts_with("GetProcAddress"))) {
        ++suspicious;
      }
    }
  }
  // Both prefixes share one counter, so LoadLibraryA with LoadLibraryW qualifies as well as
  // LoadLibraryA with GetProcAddress. The total includes imports by ordinal.
  if (suspicious == 2 && total < 20) {
    warn("Imported symbols contain entries typical of packed executables.");
  }
  return result;
}

// Reads both tables, even when the first is good, and takes names from the lookup table, falling
// back to the address table if that one is missing or empty. Both reads count towards the object's
// import limit.
std::optional<std::vector<ImportSymbol>> PE::parse_imports(uint64_t lookup_table,
                                                           uint64_t address_table,
                                                           int64_t max_length,
                                                           bool contains_addresses) {
  const std::optional<std::vector<Thunk>> lookup =
      get_import_table(lookup_table, max_length, contains_addresses);
  const std::optional<std::vector<Thunk>> addresses =
      get_import_table(address_table, max_length, contains_addresses);
  const std::vector<Thunk>* table = nullptr;
  if (lookup && !lookup->empty()) {
    table = &*lookup;
  } else if (addresses && !addresses->empty()) {
    table = &*addresses;
  } else {
    warn(
        "Damaged Import Table information. ILT and/or IAT appear to be broken. "
        "OriginalFirstThunk: " +
        hex_string(lookup_table) + " FirstThunk: " + hex_string(address_table));
    return std::vector<ImportSymbol>();
  }

  const bool plus = pe_type == kPe32PlusMagic;
  // The top bit of an entry selects import by ordinal: in a 32-bit table 0x80000005 means ordinal
  // 5. Without it the value is the address of a hint/name record.
  const uint64_t ordinal_flag = plus ? 0x8000000000000000ull : 0x80000000ull;
  const uint64_t address_mask = plus ? 0x7FFFFFFFFFFFFFFFull : 0x7FFFFFFFull;
  std::vector<ImportSymbol> symbols;
  size_t invalid = 0;
  for (size_t n = 0; n < table->size(); ++n) {
    const uint64_t v = (*table)[n].AddressOfData;
    // get_import_table stops at a raw zero without storing it, so a zero here can come only from
    // normalize_import_va. Throwing discards the whole table.
    if (v == 0) throw PEFormatError("Invalid entries, aborting parsing.");
    if (v & ordinal_flag) {
      if (const uint64_t ordinal = v & 0xFFFF; ordinal != 0)
        symbols.push_back({std::nullopt, ordinal});
      continue;
    }
    std::optional<std::string> name;
    // The record starts with a 2-byte hint, hence the probe of two bytes and the name at + 2. If
    // the hint cannot be read, name stays unset and the table is abandoned below.
    if (data_view(as_rva(v & address_mask), 2)) {
      name = std::string(string_view_at_rva(as_rva(v) + 2, kMaxImportNameRead).value_or(""));
      // The name's address is not translated on its own: the read above made
      // the same section lookup, and an unmappable address is still a name.
      if (!name->empty() && !internal::is_import_function_name(*name)) *name = kInvalidName;
    }
    if (!name) throw PEFormatError("Invalid entries, aborting parsing.");
    if (*name == kInvalidName) {
      // Tables made only of junk names fail; one good name in front keeps them.
      if (invalid > kMaxLeadingInvalidNames && n == invalid) {
        throw PEFormatError("Too many invalid names, aborting parsing.");
      }
      // Any earlier entry of another kind, an ordinal or an empty name included, keeps n ahead of
      // this count for good, so the throw above can no longer happen.
      ++invalid;
      continue;
    }
    if (name->empty()) continue;
    symbols.push_back({std::move(name), std::nullopt});
  }
  return symbols;
}

// No value means that an entry could not be read. An empty list means no table or one judged to be
// junk. Other early stops return the entries collected up to then.
std::optional<std::vector<PE::Thunk>> PE::get_import_table(uint64_t start, int64_t max_length,
                                                           bool contains_addresses) {
  std::vector<Thunk> entries;
  if (start == 0) return entries;
  const int64_t first = as_rva(start);
  int64_t end;
  // An overflowing sum is clamped to the limit on its own side, so the comparison below still sees
  // the right order.
  if (__builtin_add_overflow(first, max_length, &end)) {
    end =
        max_length > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  if (end <= first) {
    warn("Error parsing the import table. Entries go beyond bounds.");
    return entries;
  }
  const bool plus = pe_type == kPe32PlusMagic;
  const int64_t entry_size = plus ? 8 : 4;
  const uint64_t ordinal_flag = plus ? 0x8000000000000000ull : 0x80000000ull;
  int64_t rva = first;
  int repeated = 0;
  AddressSpread narrow;
  AddressSpread wide;
  while (true) {
    // The counter belongs to the object, so the limit covers all tables together, terminating
    // entries included. Once it is passed, each later table that gets this far returns empty with
    // a warning.
    if (total_import_symbols > kMaxImportSymbols) {
      warn("Excessive number of imports " + std::to_string(total_import_symbols) + " (>" +
           std::to_string(kMaxImportSymbols) + ")");
      return entries;
    }
    ++total_import_symbols;
    // Repeating or scattered hint/name addresses mark a table as junk.
    if (repeated == kMaxRepeatedImportAddresses || narrow.too_wide() || wide.too_wide()) {
      return std::vector<Thunk>();
    }
    const std::optional<av::ByteView> bytes = data_view(rva, entry_size);
    if (!bytes || static_cast<int64_t>(bytes->size()) < entry_size) {
      warn("Error parsing the import table. Invalid data at RVA: " +
           hex_string(static_cast<uint64_t>(rva)));
      return std::nullopt;
    }
    Thunk thunk;
    uint64_t v = plus ? *bytes->read_le<uint64_t>(0) : *bytes->read_le<uint32_t>(0);
    thunk.file_offset = get_offset_from_rva(rva);
    thunk.all_zero = v == 0;
    if (contains_addresses) v = normalize_import_va(v);
    thunk.AddressOfData = v;
    // An entry may not point into the part of the table already walked. With start 0x3000 and rva
    // 0x3008, a value of 0x3004 stops the walk and keeps the entries before it.
    if (start <= v && v <= static_cast<uint64_t>(rva)) {
      warn(
          "Error parsing the import table. AddressOfData overlaps with THUNK_DATA for THUNK at "
          "RVA " +
          hex_string(static_cast<uint64_t>(rva)));
      return entries;
    }
    if (v != 0) {
      if (v & ordinal_flag) {
        // An ordinal has 16 bits, so bits 16 to 30 must be clear: 0x80000005 passes, while
        // 0x80010005 discards the whole table.
        if (v & 0x7FFF0000) return std::vector<Thunk>();
      } else if (v <= 0xFFFFFFFF) {
        // Adds at most one per entry, and the count is tested before the next one, so the equality
        // test above cannot be stepped over.
        repeated += narrow.add(v);
      } else {
        repeated += wide.add(v);
      }
    }
    // Tests the raw value, so an entry that becomes zero through normalization does not end the
    // table.
    if (thunk.all_zero) return entries;
    entries.push_back(thunk);
    rva += entry_size;
    if (rva == 0) return entries;
    if (rva >= end) {
      warn("Error parsing the import table. Entries go beyond bounds.");
      return entries;
    }
  }
}

namespace internal {

// An empty result leaves both members of the object unchanged.
void run_import_step(PE& pe, int64_t rva, int64_t size) {
  std::vector<ImportDesc> imports = pe.parse_import_directory(rva, size);
  if (imports.empty()) return;
  pe.has_imports = true;
  pe.imports = std::move(imports);
}

}  // namespace internal
}  // namespace ember
