// Load-config directory: its length is checked against the field count its
// Size selects; long records lead on to the dynamic relocation table.

#include <numeric>

#include "pe/internal/directory_steps.hpp"
#include "pe/load_config_fields.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

using FieldSizes = std::array<uint8_t, 52>;

constexpr int64_t field_offset(const FieldSizes& sizes, size_t field) {
  return std::accumulate(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(field),
                         int64_t{0});
}

static_assert(field_offset(load_config_field_sizes_pe32, 52) == 192);
static_assert(field_offset(load_config_field_sizes_pe32plus, 52) == 320);
static_assert(field_offset(load_config_field_sizes_pe32, kDynamicValueRelocTableOffsetField) ==
              136);
static_assert(field_offset(load_config_field_sizes_pe32plus, kDynamicValueRelocTableOffsetField) ==
              224);
static_assert(load_config_field_sizes_pe32[kDynamicValueRelocTableOffsetField] == 4 &&
              load_config_field_sizes_pe32[kDynamicValueRelocTableSectionField] == 2 &&
              load_config_field_sizes_pe32plus[kDynamicValueRelocTableOffsetField] == 4 &&
              load_config_field_sizes_pe32plus[kDynamicValueRelocTableSectionField] == 2);

/// Fields up to this many need no dynamic relocation table.
constexpr size_t kFieldsWithoutDynamicRelocations = 35;

/// The number of fields whose widths add up to `declared` exactly; all of
/// them when no prefix does or nothing was read.
size_t field_count(const FieldSizes& sizes, std::optional<uint32_t> declared) {
  if (!declared) return sizes.size();
  int64_t sum = 0;
  for (size_t n = 1; n <= sizes.size(); ++n) {
    sum += sizes[n - 1];
    if (sum == *declared) return n;
  }
  return sizes.size();
}

}  // namespace

bool PE::parse_load_config(int64_t rva, int64_t /*size*/) {
  const FieldSizes* sizes = nullptr;
  if (pe_type == kPe32Magic) {
    sizes = &load_config_field_sizes_pe32;
  } else if (pe_type == kPe32PlusMagic) {
    sizes = &load_config_field_sizes_pe32plus;
  } else {
    warn("Don't know how to parse LOAD_CONFIG information for non-PE32/PE32+ file");
    return false;
  }
  const size_t fields = field_count(*sizes, get_dword_at_rva(rva));
  const int64_t length = field_offset(*sizes, fields);

  const std::optional<RecordView> read =
      read_whole_record(rva, length, "IMAGE_LOAD_CONFIG_DIRECTORY",
                        "Invalid LOAD_CONFIG information. Can't read data at RVA: ");
  if (!read) return false;
  const av::ByteView record = read->bytes;
  if (fields <= kFieldsWithoutDynamicRelocations) return true;
  // Long enough to need the table, too short to say where it is.
  if (fields <= kDynamicValueRelocTableSectionField) {
    throw NotPE("load config without DynamicValueRelocTableOffset");
  }
  const uint32_t table_offset = *record.read_le<uint32_t>(
      static_cast<size_t>(field_offset(*sizes, kDynamicValueRelocTableOffsetField)));
  const uint16_t table_section = *record.read_le<uint16_t>(
      static_cast<size_t>(field_offset(*sizes, kDynamicValueRelocTableSectionField)));
  // Not guarded: a format error of the walk reaches the driver, and the
  // load config then does not count as parsed.
  const std::optional<std::vector<int32_t>> relocations =
      parse_dynamic_relocations(table_offset, table_section);
  has_dynamic_relocations = relocations && !relocations->empty();
  return true;
}

namespace internal {

void run_load_config_step(PE& pe, int64_t rva, int64_t size) {
  if (pe.parse_load_config(rva, size)) pe.has_load_config = true;
}

}  // namespace internal
}  // namespace ember
