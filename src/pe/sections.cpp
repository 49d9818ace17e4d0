// The section table walk, section names and the alignment rounding rules.

#include <algorithm>
#include <string_view>

#include "pe/internal/format.hpp"
#include "pe/limits.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
constexpr int64_t kRawAlignment = 0x200;
constexpr uint32_t kPageSize = 0x1000;

// `h` must hold all 40 bytes: the reads are dereferenced without a test, so parse_sections checks
// the size before it calls this.
Section decode_section(av::ByteView h, int64_t file_offset) {
  Section s;
  std::copy(h.begin(), h.begin() + 8, s.Name.begin());
  s.VirtualSize = *h.read_le<uint32_t>(8);
  s.VirtualAddress = *h.read_le<uint32_t>(12);
  s.SizeOfRawData = *h.read_le<uint32_t>(16);
  s.PointerToRawData = *h.read_le<uint32_t>(20);
  s.PointerToRelocations = *h.read_le<uint32_t>(24);
  s.PointerToLinenumbers = *h.read_le<uint32_t>(28);
  s.NumberOfRelocations = *h.read_le<uint16_t>(32);
  s.NumberOfLinenumbers = *h.read_le<uint16_t>(34);
  s.Characteristics = *h.read_le<uint32_t>(36);
  s.file_offset = file_offset;
  return s;
}

/// The name bytes without trailing NUL bytes (inner ones stay).
std::string_view name_without_trailing_nuls(const Section& s) {
  std::string_view name(reinterpret_cast<const char*>(s.Name.data()), s.Name.size());
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  return name;
}

bool is_continuation(uint8_t byte) { return byte >= 0x80 && byte <= 0xBF; }

/// Length of the well-formed UTF-8 sequence at `i`, or 0 when it is not one.
size_t utf8_sequence_length(const uint8_t* bytes, size_t size, size_t i) {
  const uint8_t lead = bytes[i];
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t code_point;
  // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could only give overlong forms. Leads 0xF5
  // to 0xF7 are let through below and fail the last range check instead: 0xF5 already gives at
  // least 0x140000.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF7) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (length > size - i) return 0;
  for (size_t k = 1; k < length; ++k) {
    if (!is_continuation(bytes[i + k])) return 0;
    code_point = (code_point << 6) | (bytes[i + k] & 0x3F);
  }
  // Rejects overlong forms and UTF-16 surrogates: E0 80 80 yields 0, below 0x800, and ED A0 80
  // yields 0xD800.
  if (length == 3 && (code_point < 0x800 || (code_point >= 0xD800 && code_point <= 0xDFFF))) {
    return 0;
  }
  if (length == 4 && (code_point < 0x10000 || code_point > 0x10FFFF)) return 0;
  return length;
}

}  // namespace

// The bytes 00 2E 54 FF 78 74 00 00 give ".txt": the outer NULs go, T is lowered and FF is
// skipped. A NUL between other bytes is kept.
std::string Section::name_str() const {
  size_t begin = 0;
  size_t end = Name.size();
  while (begin < end && Name[begin] == 0) ++begin;
  while (end > begin && Name[end - 1] == 0) --end;
  const uint8_t* bytes = Name.data() + begin;
  const size_t size = end - begin;

  std::string text;
  for (size_t i = 0; i < size;) {
    const size_t length = utf8_sequence_length(bytes, size, i);
    if (length == 0) {
      ++i;  // an ill-formed lead byte is dropped on its own
      continue;
    }
    if (length == 1) {
      const char c = static_cast<char>(bytes[i]);
      text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      text.append(reinterpret_cast<const char*>(bytes + i), length);
    }
    i += length;
  }
  return text;
}

// Decodes headers in table order and appends the accepted ones to `sections`. A break keeps those
// already taken and still reaches the sort and the index; the throw on a cut header skips both.
void PE::parse_sections(int64_t offset) {
  const int64_t size = file_size();
  for (int64_t i = 0; i < NumberOfSections; ++i) {
    const int64_t h = offset + Section::kHeaderSize * i;
    const av::ByteView bytes = slice_view(h, h + Section::kHeaderSize);
    const std::string index = std::to_string(i);
    // Emptiness is tested first because all_of is true for an empty range. A cut header of only
    // zero bytes then ends the walk with a warning, before the size test can throw.
    if (bytes.empty()) {
      warn("Invalid section " + index + ". No data in the file (is this brislow's virtsectblXP?).");
      break;
    }
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) {
      warn("Invalid section " + index + ". Contents are null-bytes.");
      break;
    }
    if (static_cast<int64_t>(bytes.size()) < Section::kHeaderSize) {
      throw PEFormatError("Data length less than expected header length.");
    }
    Section s = decode_section(bytes, h);

    int count = 0;
    // The sum is taken in 64 bits; in 32 bits 0xFFFFFF00 + 0x200 would wrap to 0x100 and pass.
    if (static_cast<int64_t>(s.SizeOfRawData) + s.PointerToRawData > size) {
      warn("Error parsing section " + index + ". SizeOfRawData is larger than file.");
      ++count;
    }
    // Compares the rounded pointer: in a file of 0x1100 bytes, 0x1150 becomes 0x1000 and passes.
    if (adjust_PointerToRawData(s.PointerToRawData) > size) {
      warn("Error parsing section " + index +
           ". PointerToRawData points beyond the end of the file.");
      ++count;
    }
    if (s.VirtualSize > kSuspiciousSectionValue) {
      warn("Suspicious value found parsing section " + index +
           ". VirtualSize is extremely large > 256MiB.");
      ++count;
    }
    if (adjust_SectionAlignment(s.VirtualAddress) > kSuspiciousSectionValue) {
      warn("Suspicious value found parsing section " + index +
           ". VirtualAddress is beyond 0x10000000.");
      ++count;
    }
    if (FileAlignment != 0 && s.PointerToRawData % FileAlignment != 0) {
      warn("Error parsing section " + index +
           ". PointerToRawData should normally be a multiple of FileAlignment, this might imply "
           "the file is trying to confuse tools which parse this incorrectly.");
      ++count;
    }
    // The break comes before push_back, so the section that reached the limit is dropped.
    if (count >= kMaxSectionWarnings) {
      warn("Too many warnings parsing section. Aborting.");
      break;
    }
    if ((s.Characteristics & kScnMemWrite) && (s.Characteristics & kScnMemExecute)) {
      // Short names are padded with NULs, so the padding is trimmed before this case-sensitive
      // comparison. The index passed is the one push_back is about to give this section, before
      // the sort may move it.
      if (name_without_trailing_nuls(s) == "PAGE") {
        is_driver_like_page(static_cast<int32_t>(sections.size()));
      }
      warn("Suspicious flags set for section " + index +
           ". Both IMAGE_SCN_MEM_WRITE and IMAGE_SCN_MEM_EXECUTE are set. This might indicate a "
           "packed executable.");
    }
    sections.push_back(s);
    if (i + 1 < NumberOfSections && i + 1 == kMaxSections) {
      warn("Too many sections " + std::to_string(NumberOfSections) +
           " (>=" + std::to_string(kMaxSections) + ")");
      break;
    }
  }

  // Stable, so sections with equal addresses keep their table order. The next-section fields below
  // are taken from this order.
  std::stable_sort(sections.begin(), sections.end(), [](const Section& a, const Section& b) {
    return a.VirtualAddress < b.VirtualAddress;
  });
  for (size_t k = 0; k < sections.size(); ++k) {
    const bool has_next = k + 1 < sections.size();
    sections[k].has_next_section = has_next;
    sections[k].next_section_virtual_address = has_next ? sections[k + 1].VirtualAddress : 0;
  }
  index_sections();
}

void PE::index_sections() {
  // Every kept section went through both rounding rules during the walk, so
  // their warn-once flags are settled and filling the caches here adds no warning.
  std::vector<std::pair<int64_t, int64_t>> rva_ranges;
  std::vector<std::pair<int64_t, int64_t>> raw_ranges;
  rva_ranges.reserve(sections.size());
  raw_ranges.reserve(sections.size());
  for (const Section& s : sections) {
    compute_rva_range(s);
    rva_ranges.emplace_back(s.range_start, s.range_end);
    const int64_t raw = prd_adjusted(s);
    raw_ranges.emplace_back(raw, raw + s.SizeOfRawData);
  }
  rva_index_.build(rva_ranges);
  offset_index_.build(raw_ranges);
}

// Rounds down: with SectionAlignment 0x1000, 0x1234 becomes 0x1000. Below 0x1000 FileAlignment
// takes over, so with 0x800 and 0x200 the same value becomes 0x1200 and the mismatch is warned
// about once.
int64_t PE::adjust_SectionAlignment(int64_t value) {
  int64_t alignment = SectionAlignment;
  if (SectionAlignment < kPageSize) {
    if (SectionAlignment != FileAlignment && !section_alignment_warned) {
      warn(
          internal::format("If SectionAlignment(0x%llx) < 0x1000 it should equal "
                           "FileAlignment(0x%llx)",
                           static_cast<unsigned long long>(SectionAlignment),
                           static_cast<unsigned long long>(FileAlignment)));
      section_alignment_warned = true;
    }
    alignment = FileAlignment;
    // Only FileAlignment can be 0 here; leaving early avoids dividing by it.
    if (alignment == 0) return value;
  }
  if (value % alignment == 0) return value;
  return (value / alignment) * alignment;
}

// FileAlignment affects only the warning; the result is the multiple of 0x200 at or below `value`,
// so 0x3FF gives 0x200. The bit test finds values that are no power of two: 0x300 & 0x2FF leaves
// 0x200.
int64_t PE::adjust_PointerToRawData(int64_t value) {
  if (FileAlignment >= kRawAlignment && !file_alignment_warned &&
      (FileAlignment & (FileAlignment - 1)) != 0) {
    warn(internal::format("If FileAlignment > 0x200 it should be a power of 2. Value: %x",
                          FileAlignment));
    file_alignment_warned = true;
  }
  return value & ~(kRawAlignment - 1);
}

int64_t PE::va_adjusted(const Section& s) {
  // A separate flag is needed because 0 is a valid rounded address. Once cached, the value ignores
  // later changes to the alignments or VirtualAddress.
  if (!s.va_known) {
    s.va_value = adjust_SectionAlignment(s.VirtualAddress);
    s.va_known = true;
  }
  return s.va_value;
}

// With SectionAlignment below 0x1000 and equal raw and virtual addresses, the pointer stays exact:
// 0x2E0 is kept, where rounding would give 0x200.
int64_t PE::prd_adjusted(const Section& s) {
  if (!s.prd_known) {
    s.prd_value = (SectionAlignment < kPageSize && s.PointerToRawData == s.VirtualAddress)
                      ? s.PointerToRawData
                      : adjust_PointerToRawData(s.PointerToRawData);
    s.prd_known = true;
  }
  return s.prd_value;
}

}  // namespace ember
