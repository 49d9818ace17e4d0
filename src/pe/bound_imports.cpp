// Bound-import directory: descriptors and forwarder references read at file
// offsets, checked and dropped.

#include <algorithm>

#include "pe/internal/directory_steps.hpp"
#include "pe/internal/format.hpp"
#include "pe/limits.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

// Descriptors and forwarder references share this size and both keep their name offset at byte 4,
// so one stride walks through either.
constexpr int64_t kBoundRecordSize = 8;

// Accepts printable ASCII and the whitespace controls from tab to carriage return. An empty name
// passes too, which is why the descriptor loop tests for that separately.
bool is_plain_text(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return (u >= 0x09 && u <= 0x0D) || (u >= 0x20 && u <= 0x7E);
  });
}

}  // namespace

// Uses the directory's address directly as a file offset. True means at least one descriptor was
// accepted before the walk ended; a failed read or boundary lookup returns false even after
// accepted ones.
bool PE::parse_bound_imports(int64_t rva, int64_t /*size*/) {
  const int64_t start = rva;
  // A name is only checked, and one past the longest accepted is already too
  // long: reading further (up to kMaxBoundNameRead) cannot change the outcome,
  // but scanning a megabyte per record would take minutes on a crafted file.
  constexpr int64_t kNameCheckRead = std::min<int64_t>(kMaxBoundNameRead, kMaxBoundNameLength + 1);
  const auto module_name = [&](uint16_t name_offset) {
    // Name offsets count from the start of the directory, not from the record holding them, so
    // `start` must stay fixed while `pos` moves.
    const int64_t at = start + name_offset;
    return view_until_nul(slice_view(at, at + kNameCheckRead).as_chars());
  };
  const auto acceptable = [](std::string_view name) {
    return name.size() <= kMaxBoundNameLength && is_plain_text(name);
  };
  // Sorted so that upper_bound can find the nearest section starting after a given offset.
  std::vector<int64_t> raw_starts;
  raw_starts.reserve(sections.size());
  for (const Section& s : sections) raw_starts.push_back(s.PointerToRawData);
  std::sort(raw_starts.begin(), raw_starts.end());

  int64_t pos = start;
  int accepted = 0;
  // Every pass moves `pos` on by at least one record and a short read returns, so the end of the
  // file bounds the walk.
  while (true) {
    const av::ByteView bytes = slice_view(pos, pos + kBoundRecordSize);
    if (static_cast<int64_t>(bytes.size()) < kBoundRecordSize) {
      warn(corrupt_header_warning("IMAGE_BOUND_IMPORT_DESCRIPTOR", pos));
      warn("The Bound Imports directory exists but can't be parsed.");
      return false;
    }
    // An all-zero record is the regular end of the list and draws no warning.
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; })) break;
    const uint16_t name_offset = *bytes.read_le<uint16_t>(4);
    const uint16_t forwarder_refs = *bytes.read_le<uint16_t>(6);

    // How many forwarder references fit before the data of the next section.
    const int64_t next = pos + kBoundRecordSize;
    int64_t boundary;
    if (const Section* holder = get_section_by_offset(next)) {
      boundary = holder->PointerToRawData +
                 static_cast<int64_t>(section_data_view(*holder).size()) -
                 get_offset_from_rva(next);
    } else {
      const int64_t o = get_offset_from_rva(next);
      const auto higher = std::upper_bound(raw_starts.begin(), raw_starts.end(), o);
      const Section* low_holder =
          higher == raw_starts.end() ? nullptr : get_section_by_offset(*higher);
      if (low_holder == nullptr) {
        warn(internal::format(
            "RVA of IMAGE_BOUND_IMPORT_DESCRIPTOR points to an invalid address: %llx",
            static_cast<unsigned long long>(next)));
        return false;
      }
      boundary = low_holder->PointerToRawData - o;
    }

    // Whole records only: a boundary of 20 bytes leaves room for 2 references even if 5 are
    // declared. A negative boundary makes the loop below run zero times.
    const int64_t refs = std::min<int64_t>(forwarder_refs, boundary / kBoundRecordSize);
    pos = next;
    for (int64_t r = 0; r < refs; ++r) {
      const int64_t ref_pos = pos;
      const av::ByteView ref = slice_view(pos, pos + kBoundRecordSize);
      pos += kBoundRecordSize;
      if (static_cast<int64_t>(ref.size()) < kBoundRecordSize) {
        warn(corrupt_header_warning("IMAGE_BOUND_FORWARDER_REF", ref_pos));
        throw PEFormatError("IMAGE_BOUND_FORWARDER_REF cannot be read");
      }
      // Leaves only the reference loop. `pos` already stands after the rejected reference, and the
      // next descriptor is read from there.
      if (!acceptable(module_name(*ref.read_le<uint16_t>(4)))) break;
    }
    const std::string_view name = module_name(name_offset);
    // A bad module name ends the walk quietly and keeps the count of descriptors accepted so far.
    if (name.empty() || !acceptable(name)) break;
    ++accepted;
  }
  return accepted > 0;
}

namespace internal {

void run_bound_import_step(PE& pe, int64_t rva, int64_t size) { pe.parse_bound_imports(rva, size); }

}  // namespace internal
}  // namespace ember
