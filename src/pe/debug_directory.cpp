// Debug directory: each entry and the records its data holds are measured,
// never copied or kept.

#include <algorithm>

#include "pe/internal/directory_steps.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

constexpr int64_t kDebugEntrySize = 28;

constexpr uint32_t kDebugTypeCodeView = 2;
constexpr uint32_t kDebugTypeMisc = 4;
constexpr uint32_t kDebugTypeExDllCharacteristics = 20;

constexpr uint32_t kPdb70Size = 24;
constexpr uint32_t kPdb20Size = 16;
constexpr uint32_t kMiscSize = 12;
constexpr int64_t kExDllCharacteristicsSize = 4;
/// Offset of the Unicode flag in a MISC record.
constexpr size_t kMiscUnicodeFlag = 8;

}  // namespace

bool PE::parse_debug(int64_t rva, int64_t size) {
  // A declared size may promise far more entries than the file can hold.
  const int64_t count = std::min(size / kDebugEntrySize, walk_cap(kDebugEntrySize));
  for (int64_t i = 0; i < count; ++i) {
    const int64_t entry_rva = rva + kDebugEntrySize * i;
    // An unreadable entry is reported at the directory's own address.
    const std::optional<RecordView> read =
        read_whole_record(entry_rva, kDebugEntrySize, "IMAGE_DEBUG_DIRECTORY",
                          "Invalid debug information. Can't read data at RVA: ", rva);
    if (!read) return false;
    const av::ByteView entry = read->bytes;
    const uint32_t type = *entry.read_le<uint32_t>(12);
    const uint32_t size_of_data = *entry.read_le<uint32_t>(16);
    const uint32_t pointer_to_raw_data = *entry.read_le<uint32_t>(24);
    // PointerToRawData is a file offset: the data ends with the file, not a section.
    const av::ByteView debug_data =
        slice_view(pointer_to_raw_data, int64_t{pointer_to_raw_data} + int64_t{size_of_data});
    // Warns and answers true when the debug data is shorter than `required`.
    const auto check_debug_data_size = [&](const char* record, int64_t required) {
      if (static_cast<int64_t>(debug_data.size()) >= required) return false;
      warn(corrupt_header_warning(record, pointer_to_raw_data));
      return true;
    };

    if (type == kDebugTypeCodeView) {
      if (debug_data.starts_with("RSDS")) {
        check_debug_data_size("CV_INFO_PDB70", std::max(kPdb70Size, size_of_data));
      } else if (debug_data.starts_with("NB10")) {
        check_debug_data_size("CV_INFO_PDB20", std::max(kPdb20Size, size_of_data));
      }
    } else if (type == kDebugTypeMisc) {
      if (check_debug_data_size("IMAGE_DEBUG_MISC", kMiscSize)) continue;
      // Only an ASCII or Unicode record is measured against its declared size.
      if (debug_data.byte_at(kMiscUnicodeFlag).value_or(0) > 1) continue;
      check_debug_data_size("IMAGE_DEBUG_MISC", std::max(kMiscSize, size_of_data));
    } else if (type == kDebugTypeExDllCharacteristics) {
      if (check_debug_data_size("IMAGE_DEBUG_EX_DLLCHARACTERISTICS", kExDllCharacteristicsSize)) {
        throw NotPE("ExDllCharacteristics of None");
      }
    }
  }
  return true;
}

namespace internal {

void run_debug_step(PE& pe, int64_t rva, int64_t size) { pe.parse_debug(rva, size); }

}  // namespace internal
}  // namespace ember
