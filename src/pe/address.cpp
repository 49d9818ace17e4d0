// RVA and file-offset arithmetic and the bounded reads every directory step uses.

#include <algorithm>
#include <limits>

#include "pe/pe.hpp"

namespace ember {
namespace {

/// Certificate table: its VirtualAddress is a file offset, not an RVA.
constexpr int32_t kCertificateDirectory = 4;

/// a + b, held at the int64_t limits: lengths come from the file and may be huge.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Overflow needs both operands to have the same sign, so the sign of b alone picks the limit: 10
  // plus the largest int64_t gives the largest, not a wrapped negative end.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

// Owning copy of what slice_view returns, for callers that must outlive or change the bytes.
std::vector<uint8_t> PE::slice(int64_t begin, int64_t end) const {
  return slice_view(begin, end).to_vector();
}

// Clamps instead of failing. With a 100-byte file, (90, 120) gives the last 10 bytes, (-5, 20)
// gives the first 20, and a negative end means the end of the file, so (10, -1) gives 90 bytes. A
// begin at or past the end gives an empty view.
av::ByteView PE::slice_view(int64_t begin, int64_t end) const {
  const int64_t size = file_size();
  if (begin < 0) begin = 0;
  if (end < 0 || end > size) end = size;
  if (end <= begin) return {};
  return file().sub(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

// Works out the section's half-open RVA range once and keeps it in the section. Once range_known
// is set, later changes to the section's addresses or sizes no longer affect lookups through
// contains_rva.
void PE::compute_rva_range(const Section& s) {
  if (s.range_known) return;
  const int64_t start = va_adjusted(s);
  const bool raw_fits = file_size() - prd_adjusted(s) >= s.SizeOfRawData;
  // Raw data larger than VirtualSize extends the range only if the file really holds it; otherwise
  // the declared raw size is ignored.
  int64_t end = start + (raw_fits ? std::max(s.VirtualSize, s.SizeOfRawData) : s.VirtualSize);
  // Cuts the range where the next section starts. With a start of 0x1000, a size of 0x1200 and a
  // next section at 0x2000, the end drops from 0x2200 to 0x2000. A next section that does not lie
  // higher is ignored.
  if (s.has_next_section && s.next_section_virtual_address > s.VirtualAddress) {
    end = std::min(end, s.next_section_virtual_address);
  }
  s.range_start = start;
  s.range_end = end;
  s.range_known = true;
}

bool PE::contains_rva(const Section& s, int64_t rva) {
  compute_rva_range(s);
  return s.range_start <= rva && rva < s.range_end;
}

bool PE::contains_offset(const Section& s, int64_t offset) {
  const int64_t start = prd_adjusted(s);
  return start <= offset && offset < start + s.SizeOfRawData;
}

const Section* PE::get_section_by_offset(int64_t offset) {
  const int found = offset_index_.first_containing(offset);
  return found < 0 ? nullptr : &sections[static_cast<size_t>(found)];
}

// Tries the section of the last successful lookup first, since reads tend to cluster. Where
// sections overlap, the answer can therefore depend on the lookup before it.
const Section* PE::get_section_by_rva(int64_t rva) {
  // The bounds test keeps a remembered index from reaching past the current sections.
  if (last_section_index >= 0 && static_cast<size_t>(last_section_index) < sections.size()) {
    const Section& last = sections[static_cast<size_t>(last_section_index)];
    if (contains_rva(last, rva)) return &last;
  }
  // The index answers as a scan from the first section would.
  const int found = rva_index_.first_containing(rva);
  // A miss leaves last_section_index as it was, so the next lookup still tries the earlier section
  // first.
  if (found < 0) return nullptr;
  last_section_index = found;
  return &sections[static_cast<size_t>(found)];
}

// Moves the RVA by the distance between the section's adjusted addresses: with the section at RVA
// 0x1000 and file offset 0x400, RVA 0x1234 becomes 0x634. The result is not checked against the
// file size.
int64_t PE::get_offset_from_rva(int64_t rva) {
  if (const Section* s = get_section_by_rva(rva)) return rva - va_adjusted(*s) + prd_adjusted(*s);
  // Outside the sections an RVA below the file size is its own offset, as for headers mapped at
  // the start of the image.
  if (rva < file_size()) return rva;
  throw PEFormatError("data at RVA " + hex_string(static_cast<uint64_t>(rva)) +
                      " can't be fetched");
}

std::vector<uint8_t> PE::section_get_data(const Section& s, std::optional<int64_t> start,
                                          std::optional<int64_t> length) {
  return section_data_view(s, start, length).to_vector();
}

// Without a start the view begins at the section's raw data, and without a length it asks for
// SizeOfRawData bytes. It may be shorter than asked, or empty, and it does not throw for that.
av::ByteView PE::section_data_view(const Section& s, std::optional<int64_t> start,
                                   std::optional<int64_t> length) {
  const int64_t size = file_size();
  int64_t offset = start ? *start - va_adjusted(s) + prd_adjusted(s) : prd_adjusted(s);
  int64_t end = saturating_add(offset, length ? *length : static_cast<int64_t>(s.SizeOfRawData));
  // Stops the read at the end of the section's raw data. In a section with RVA 0x1000, raw data at
  // 0x400 and raw size 0x200, RVA 0x1300 maps to 0x700, past the end at 0x600, and gives an empty
  // view.
  end = std::min(end, static_cast<int64_t>(s.PointerToRawData) + s.SizeOfRawData);
  // Negative positions count from the end of the file.
  if (offset < 0) offset = std::max<int64_t>(offset + size, 0);
  if (end < 0) {
    end += size;
    if (end < 0) return {};
  }
  if (end == 0) return {};
  end = std::min(end, size);
  if (offset >= end) return {};
  return file().sub(static_cast<size_t>(offset), static_cast<size_t>(end - offset));
}

std::vector<uint8_t> PE::get_data(int64_t rva, std::optional<int64_t> length) {
  return get_data_view(rva, length).to_vector();
}

// Throws only when data_view finds no source for the RVA. A short or empty view is returned as it
// is, so callers must check the size before reading fields.
av::ByteView PE::get_data_view(int64_t rva, std::optional<int64_t> length) {
  const std::optional<av::ByteView> bytes = data_view(rva, length);
  if (!bytes) throw PEFormatError("data at RVA can't be fetched. Corrupt header?");
  return *bytes;
}

// Turns either failed lookup into nullopt, but still hands back a record cut short;
// read_whole_record adds the length check.
std::optional<PE::RecordView> PE::read_record(int64_t rva, int64_t length) {
  try {
    const av::ByteView bytes = get_data_view(rva, length);
    return RecordView{bytes, get_offset_from_rva(rva)};
  } catch (const PEFormatError&) {
    return std::nullopt;
  }
}

// On success the view holds at least `length` bytes, which lets callers dereference fixed-offset
// reads. Each failure has its own warning: an unreadable record is reported by RVA, a short one by
// file offset.
std::optional<PE::RecordView> PE::read_whole_record(int64_t rva, int64_t length,
                                                    std::string_view record,
                                                    std::string_view unreadable,
                                                    std::optional<int64_t> shown_rva) {
  std::optional<RecordView> read = read_record(rva, length);
  if (!read) {
    warn(std::string(unreadable) + hex_string(static_cast<uint64_t>(shown_rva.value_or(rva))));
    return std::nullopt;
  }
  if (static_cast<int64_t>(read->bytes.size()) < length) {
    warn(corrupt_header_warning(record, read->offset));
    return std::nullopt;
  }
  return read;
}

// Looks in the sections, then the header copy, then the raw file. Only an RVA past all three gives
// nullopt; an empty view means the place exists but has no bytes to give.
std::optional<av::ByteView> PE::data_view(int64_t rva, std::optional<int64_t> length) {
  if (const Section* s = get_section_by_rva(rva)) return section_data_view(*s, rva, length);

  const int64_t h = static_cast<int64_t>(header.size());
  const av::ByteView copy(header);
  if (rva < h) {
    if (!length) return copy.sub(static_cast<size_t>(rva));
    int64_t end = saturating_add(rva, *length);
    if (end < 0) end = std::max<int64_t>(end + h, 0);
    // A read crossing the end of the header stops there and does not go on into the file: with a
    // 0x400-byte header, 0x20 bytes at 0x3F0 give 16.
    if (end > h) return copy.sub(static_cast<size_t>(rva));
    if (rva < end) return copy.sub(static_cast<size_t>(rva), static_cast<size_t>(end - rva));
    return av::ByteView();
  }
  const int64_t size = file_size();
  if (rva >= size) return std::nullopt;
  if (!length) return slice_view(rva, size);
  int64_t end = saturating_add(rva, *length);
  // Resolved here because slice_view would take a negative end as the end of the file.
  if (end < 0) end = std::max<int64_t>(end + size, 0);
  if (end == 0) return av::ByteView();
  return slice_view(rva, end);
}

std::optional<std::string> PE::get_string_at_rva(std::optional<int64_t> rva, int64_t max) {
  const std::optional<std::string_view> text = string_view_at_rva(rva, max);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// Gives nullopt only for an absent RVA; an address with no bytes behind it gives empty text.
// Outside the sections the RVA is used directly as a file offset, without the header copy.
std::optional<std::string_view> PE::string_view_at_rva(std::optional<int64_t> rva, int64_t max) {
  if (!rva) return std::nullopt;
  const Section* s = get_section_by_rva(*rva);
  const av::ByteView bytes =
      s ? section_data_view(*s, *rva, max) : slice_view(*rva, saturating_add(*rva, max));
  return view_until_nul(bytes.as_chars());
}

std::optional<uint32_t> PE::get_dword_at_rva(int64_t rva) {
  const std::optional<av::ByteView> bytes = data_view(rva, 4);
  if (!bytes) return std::nullopt;
  return bytes->read_le<uint32_t>(0);
}

// Finds the known region that ends furthest into the file; what follows it is the overlay. If the
// furthest region ends at 8192 in a 10000-byte file, the answer is 8192; if it ends exactly at the
// file's end, there is none.
std::optional<int64_t> PE::get_overlay_data_start_offset() {
  const int64_t size = file_size();
  int64_t best_offset = opt_header_offset;
  int64_t best_size = SizeOfOptionalHeader;
  if (best_offset + best_size > size || best_offset + best_size <= 0) {
    best_offset = 0;
    best_size = 0;
  }
  const auto consider = [&](int64_t offset, int64_t length) {
    const int64_t end = offset + length;
    // A region running past the file is ignored, not clipped, so one bogus size cannot hide the
    // overlay.
    if (end > best_offset + best_size && end <= size) {
      best_offset = offset;
      best_size = length;
    }
  };
  for (const Section& s : sections) consider(s.PointerToRawData, s.SizeOfRawData);
  for (const DataDirectory& dir : data_directories) {
    // Its address must not go through get_offset_from_rva. As it is skipped, certificates stored
    // after the last region count as overlay.
    if (dir.index == kCertificateDirectory) continue;
    int64_t offset;
    try {
      offset = get_offset_from_rva(dir.VirtualAddress);
    } catch (const PEFormatError&) {
      continue;  // a directory beyond the file accounts for nothing
    }
    consider(offset, dir.Size);
  }
  if (best_offset + best_size < size) return best_offset + best_size;
  return std::nullopt;
}

// With ImageBase 0x400000 and SizeOfImage 0x10000, address 0x401000 becomes 0x1000. An address
// outside the image, such as one that already is a small RVA, is returned unchanged.
uint64_t PE::normalize_import_va(uint64_t address) const {
  // Written as a difference so that ImageBase + SizeOfImage cannot wrap around.
  if (address >= ImageBase && address - ImageBase < SizeOfImage) return address - ImageBase;
  return address;
}

}  // namespace ember
