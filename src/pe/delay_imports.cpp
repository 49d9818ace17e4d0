// Delay-import directory: checked like the import directory, symbols dropped.

#include <algorithm>

#include "pe/internal/directory_steps.hpp"
#include "pe/limits.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

constexpr int64_t kDelayDescriptorSize = 32;
constexpr uint16_t kMachineI386 = 0x14C;

}  // namespace

// Walks descriptors until an all-zero or unreadable one, or until a limit is hit. True means that
// at least one descriptor had both symbols and a non-empty name.
bool PE::parse_delay_imports(int64_t rva, int64_t /*size*/) {
  int errors = 0;
  int named = 0;
  // Each descriptor is read from the file; no file holds more than this many.
  const int64_t max_descriptors = file_size() / kDelayDescriptorSize;
  // The bound also ends the walk when several sections map the same file bytes and the descriptors
  // seem to go on.
  for (int64_t n = 0; n <= max_descriptors; ++n) {
    const std::optional<RecordView> read =
        read_whole_record(rva, kDelayDescriptorSize, "IMAGE_DELAY_IMPORT_DESCRIPTOR",
                          "Error parsing the Delay import directory at RVA: ");
    // read_whole_record has already warned; names counted so far still decide the result.
    if (!read) break;
    const av::ByteView bytes = read->bytes;
    const int64_t offset = read->offset;
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) break;

    const uint32_t attributes = *bytes.read_le<uint32_t>(0);
    uint64_t name_rva = *bytes.read_le<uint32_t>(4);
    uint64_t address_table = *bytes.read_le<uint32_t>(12);
    uint64_t name_table = *bytes.read_le<uint32_t>(16);
    bool addresses = false;
    // Old i386 descriptors hold virtual addresses instead of RVAs.
    if (attributes == 0 && Machine == kMachineI386) {
      address_table = normalize_import_va(address_table);
      name_table = normalize_import_va(name_table);
      name_rva = normalize_import_va(name_rva);
      addresses = true;
    }
    // Advanced before anything can `continue`, so a descriptor without symbols cannot be read
    // twice. The length below and the later warnings use the advanced address.
    rva += kDelayDescriptorSize;
    const int64_t max_length =
        (name_table < static_cast<uint64_t>(rva) || address_table < static_cast<uint64_t>(rva))
            ? rva - static_cast<int64_t>(std::min(name_table, address_table))
            : file_size() - offset;

    // Declared outside the try so that a format error leaves it empty and counts as an error
    // below, while the walk goes on.
    std::vector<ImportSymbol> symbols;
    try {
      symbols = *parse_imports(name_table, address_table, max_length, addresses);
    } catch (const PEFormatError& e) {
      warn("Error parsing the Delay import directory. Invalid import data at RVA: " +
           hex_string(static_cast<uint64_t>(rva)) + " (" + e.what() + ")");
    }
    // Tested before the current descriptor is counted: once the limit is reached, the next
    // descriptor ends the walk, even if it has symbols.
    if (errors == kMaxEmptyImportDescriptors) {
      warn("Too many errors parsing the Delay import directory. Invalid import data at RVA: " +
           hex_string(static_cast<uint64_t>(rva)));
      break;
    }
    if (symbols.empty()) {
      ++errors;
      continue;
    }
    if (total_import_symbols > kMaxImportSymbols) {
      warn("Error, too many imported symbols " + std::to_string(total_import_symbols) + " (>" +
           std::to_string(kMaxImportSymbols) + ")");
      break;
    }
    // The name only counts; an invalid one still counts as a name.
    const std::string_view name =
        string_view_at_rva(static_cast<int64_t>(name_rva), kMaxImportNameRead).value_or("");
    if (!name.empty()) ++named;
  }
  return named > 0;
}

namespace internal {

void run_delay_import_step(PE& pe, int64_t rva, int64_t size) { pe.parse_delay_imports(rva, size); }

}  // namespace internal
}  // namespace ember
