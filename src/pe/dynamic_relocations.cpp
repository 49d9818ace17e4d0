// Dynamic relocation table that a load config points at, with the
// function-override and BDD records of its kind-7 entries.

#include "pe/internal/directory_steps.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

constexpr int64_t kTableHeaderSize = 8;
// The 32-bit header is a 4-byte symbol and a 4-byte size; the 64-bit one widens the symbol to 8
// bytes, which moves the size to byte 8.
constexpr int64_t kEntryHeaderSize32 = 8;
constexpr int64_t kEntryHeaderSize64 = 12;
constexpr uint32_t kTableVersion = 1;

/// Entry symbols: below kFirstHandledSymbol skipped, these two with blocks of
/// their own format, kFunctionOverrideSymbol with override records, every
/// other value with base-relocation blocks.
constexpr uint64_t kFirstHandledSymbol = 3;
constexpr uint64_t kLastOwnFormatSymbol = 5;
constexpr uint64_t kFunctionOverrideSymbol = 7;

constexpr int64_t kOverrideHeaderSize = 4;
constexpr int64_t kOverrideRecordSize = 16;
constexpr int64_t kOverrideRvaSize = 4;
constexpr int64_t kBddInfoSize = 8;
constexpr int64_t kBddRecordSize = 8;

}  // namespace

// Reports a short structure with a warning and false, but lets the PEFormatError of an unfetchable
// address through, unlike read_whole_record. `out` may hold fewer than `length` bytes when the
// result is false.
bool PE::read_struct_at_rva(int64_t rva, int64_t length, std::string_view record,
                            av::ByteView* out) {
  *out = get_data_view(rva, length);
  const int64_t offset = get_offset_from_rva(rva);
  if (static_cast<int64_t>(out->size()) >= length) return true;
  warn(corrupt_header_warning(record, offset));
  return false;
}

// Returns the symbols of the handled entries, or nullopt when no table could be used. An empty
// list means a valid table without handled entries.
std::optional<std::vector<int32_t>> PE::parse_dynamic_relocations(uint32_t offset,
                                                                  uint16_t section_number) {
  if (offset == 0 || section_number == 0 || section_number > sections.size()) return std::nullopt;
  // Comes before the first take_relocation_reads, whose refusal ends the walks here and in
  // parse_function_override.
  start_relocation_reads();
  // Section numbers start at 1 and the offset counts from that section: offset 0x40 in section 3
  // at 0x5000 gives 0x5040.
  const int64_t table_rva = int64_t{offset} + sections[section_number - 1u].VirtualAddress;
  const std::optional<RecordView> read = read_record(table_rva, kTableHeaderSize);
  if (!read) {
    warn("Invalid IMAGE_DYNAMIC_RELOCATION_TABLE information. Can't read data at RVA: " +
         hex_string(static_cast<uint64_t>(table_rva)));
    return std::nullopt;
  }
  if (static_cast<int64_t>(read->bytes.size()) < kTableHeaderSize) {
    warn(corrupt_header_warning("IMAGE_DYNAMIC_RELOCATION_TABLE", read->offset));
    throw NotPE("dynamic relocation table is None");
  }
  const av::ByteView header = read->bytes;
  const uint32_t version = *header.read_le<uint32_t>(0);
  if (version != kTableVersion) {
    warn("No parsing available for IMAGE_DYNAMIC_RELOCATION_TABLE.Version = " +
         std::to_string(version));
    return std::nullopt;
  }

  const bool wide = pe_type == kPe32PlusMagic;
  const int64_t entry_header_size = wide ? kEntryHeaderSize64 : kEntryHeaderSize32;
  const int64_t max_entries = walk_cap(entry_header_size);
  std::vector<int32_t> handled;
  int64_t p = table_rva + kTableHeaderSize;
  // The size field counts the bytes after the table header, so the end is measured from the first
  // entry.
  const int64_t end = p + *header.read_le<uint32_t>(4);
  for (int64_t n = 0; p < end; ++n) {
    // Entries are read from the file: sections aliasing one region could repeat them.
    if (n == max_entries || !take_relocation_reads(1)) break;
    const std::optional<RecordView> read_entry =
        read_whole_record(p, entry_header_size, "IMAGE_DYNAMIC_RELOCATION",
                          "Invalid relocation information. Can't read data at RVA: ");
    // Entries handled before the unreadable one are kept.
    if (!read_entry) return handled;
    const av::ByteView entry = read_entry->bytes;
    const uint64_t symbol = wide ? *entry.read_le<uint64_t>(0) : *entry.read_le<uint32_t>(0);
    const uint32_t relocation_size = *entry.read_le<uint32_t>(wide ? 8 : 4);
    // The next entry starts at data_rva plus the relocation size, so even a size of 0 moves on by
    // one header. A 64-bit entry at 0x5048 with size 0x20 has its data at 0x5054 and its successor
    // at 0x5074.
    const int64_t data_rva = p + entry_header_size;
    // Not guarded: their format errors end the load-config step.
    if (symbol >= kFirstHandledSymbol && symbol <= kLastOwnFormatSymbol) {
      // The symbol also tells parse_relocations which block format to expect.
      parse_relocations(data_rva, relocation_size, static_cast<int>(symbol));
    } else if (symbol == kFunctionOverrideSymbol) {
      parse_function_override(data_rva);
    } else if (symbol > kLastOwnFormatSymbol) {
      parse_base_relocations(data_rva, relocation_size);
    }
    if (symbol >= kFirstHandledSymbol) handled.push_back(static_cast<int32_t>(symbol));
    // The override records are not measured by the relocation size.
    p = data_rva + relocation_size;
  }
  return handled;
}

// The data is a header with the byte size of all records, then the records, then one BDD block.
// Each record is followed by its RVA list and its base-relocation blocks. Nothing is kept;
// problems show as warnings or exceptions.
void PE::parse_function_override(int64_t rva) {
  av::ByteView header;
  if (!read_struct_at_rva(rva, kOverrideHeaderSize, "IMAGE_FUNCTION_OVERRIDE_HEADER", &header)) {
    warn("Invalid function override header. Can't read data at RVA: " +
         hex_string(static_cast<uint64_t>(rva)));
    return;
  }
  int64_t p = rva + kOverrideHeaderSize;
  const int64_t end = p + *header.read_le<uint32_t>(0);
  // Records, RVAs and BDD records all come from the file; sections aliasing
  // one region could otherwise repeat them without end.
  const int64_t max_records = walk_cap(kOverrideRecordSize);
  const int64_t max_rvas = walk_cap(kOverrideRvaSize);
  const int64_t max_bdd_records = walk_cap(kBddRecordSize);
  for (int64_t n = 0; p < end; ++n) {
    // Reaching a limit returns from the whole function, so the BDD block is not read either.
    if (n == max_records || !take_relocation_reads(1)) return;
    av::ByteView record;
    if (!read_struct_at_rva(p, kOverrideRecordSize, "IMAGE_FUNCTION_OVERRIDE_DYNAMIC_RELOCATION",
                            &record)) {
      warn("Invalid function override info. Can't read data at RVA: " +
           hex_string(static_cast<uint64_t>(p)));
      return;
    }
    // The field is a size in bytes: 10 bytes hold 2 RVAs, and the odd 2 bytes are not skipped
    // over.
    const int64_t rva_count = *record.read_le<uint32_t>(8) / kOverrideRvaSize;
    const uint32_t base_relocation_size = *record.read_le<uint32_t>(12);
    int64_t q = p + kOverrideRecordSize;
    for (int64_t i = 0; i < rva_count; ++i, q += kOverrideRvaSize) {
      if (i == max_rvas || !take_relocation_reads(1)) return;
      // The RVA values are not used; each one only has to be fully readable.
      if (static_cast<int64_t>(get_data_view(q, kOverrideRvaSize).size()) < kOverrideRvaSize) {
        throw NotPE("struct.error in function override");
      }
    }
    // After the loop `q` stands just past the RVA list. For a record at 0x6004 with 8 bytes of
    // RVAs and 12 of relocations, the blocks start at 0x601C and the next record at 0x6028.
    parse_base_relocations(q, base_relocation_size);
    p = q + base_relocation_size;
  }

  av::ByteView bdd_info;
  // Read from where the last record ended, which can lie past `end` if that record's sizes overran
  // the declared total.
  if (!read_struct_at_rva(p, kBddInfoSize, "IMAGE_BDD_INFO", &bdd_info)) {
    warn("Invalid bdd info. Can't read data at RVA: " + hex_string(static_cast<uint64_t>(p)));
    return;
  }
  // Byte 4 holds the size of the BDD records in bytes; a partial record at the end is dropped by
  // the division.
  const int64_t bdd_count = *bdd_info.read_le<uint32_t>(4) / kBddRecordSize;
  for (int64_t i = 0; i < bdd_count; ++i) {
    if (i == max_bdd_records || !take_relocation_reads(1)) return;
    const int64_t r = p + kBddInfoSize + kBddRecordSize * i;
    av::ByteView bdd_record;
    // The record is checked only for being complete, and the first short one ends the walk.
    if (!read_struct_at_rva(r, kBddRecordSize, "IMAGE_BDD_DYNAMIC_RELOCATION", &bdd_record)) {
      warn("Invalid bdd dynamic relocation. Can't read data at RVA: " +
           hex_string(static_cast<uint64_t>(r)));
      return;
    }
  }
}

}  // namespace ember
