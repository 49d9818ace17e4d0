// Version information (VS_VERSIONINFO): the block structure is checked and the
// keys and string values read; only warnings remain.

#include <algorithm>
#include <string>

#include "pe/internal/utf16_string.hpp"
#include "pe/limits.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

using internal::Utf16Search;
using internal::Utf16Span;

/// Header of every block: Length, ValueLength, Type.
constexpr int64_t kBlockHeaderSize = 6;
/// VS_FIXEDFILEINFO, the root's value.
constexpr int64_t kFixedFileInfoSize = 52;
/// Position after the root's header and its key "VS_VERSION_INFO" with terminator.
constexpr int64_t kRootKeyEnd = kBlockHeaderSize + 32;
/// Units of the root key shown in the "invalid block" warning.
constexpr size_t kShownRootKeyUnits = 64;
/// Bytes of a key's second fetch searched per walk step charged.
constexpr size_t kSearchBytesPerStep = 256;

std::string cant_read_key(const char* what, int64_t rva) {
  return std::string("Error parsing the version information, attempting to read ") + what +
         " string. Can't read unicode string at offset " + signed_hex_string(rva);
}

/// The space a key takes with its terminator, as positions after a key count
/// it: twice the key's UTF-8-like length (1 to 3 bytes a unit, 6 for each
/// surrogate unit) plus 2.
int64_t key_size(const Utf16Span& key) {
  int64_t weight = 0;
  for (size_t i = 0; i < key.units(); ++i) {
    const uint16_t u = key.unit(i);
    weight += u <= 0x7F ? 1 : u <= 0x7FF ? 2 : (u >= 0xD800 && u <= 0xDFFF) ? 6 : 3;
  }
  return 2 * weight + 2;
}

/// The first units of `key` as text: ASCII as it is, anything else as "?".
std::string shown_key(const Utf16Span& key) {
  std::string text;
  const size_t n = std::min(key.units(), kShownRootKeyUnits);
  for (size_t i = 0; i < n; ++i) {
    const uint16_t u = key.unit(i);
    text += u < 0x80 ? static_cast<char>(u) : '?';
  }
  return text;
}

/// One walk over one version block. Positions count bytes from the block's
/// RVA; every method returns false once the object's step budget is spent,
/// which ends the walk silently.
class VersionWalk {
 public:
  VersionWalk(PE& pe, uint32_t rva) : pe_(pe), rva_(rva), base_(rva & ~uint32_t{3}) {}

  void run(uint32_t size);

 private:
  /// The position whose address is the next multiple of 4 from `x`, with the
  /// address taken modulo 2^32 (so a wrapped one gives a negative position).
  int64_t align(int64_t x) const {
    const uint32_t address = (rva_ + static_cast<uint32_t>(static_cast<uint64_t>(x)) + 3u) & ~3u;
    return int64_t{address} - int64_t{base_};
  }
  /// The block from position `p` on; a negative `p` counts back from the end.
  av::ByteView from(int64_t p) const {
    const int64_t n = static_cast<int64_t>(block_.size());
    if (p >= n) return {};
    if (p < 0) p = std::max<int64_t>(n + p, 0);
    return block_.sub(static_cast<size_t>(p));
  }
  int64_t at(int64_t p) const { return int64_t{rva_} + p; }
  uint16_t field(av::ByteView header, size_t offset) const {
    return *header.read_le<uint16_t>(offset);
  }

  /// Takes `steps` from the object's budget; false when it has run out.
  bool spend(int64_t steps) {
    if (pe_.version_walk_steps_left < steps) {
      pe_.version_walk_steps_left = 0;
      return false;
    }
    pe_.version_walk_steps_left -= steps;
    return true;
  }
  enum class KeyRead { kRead, kFailed, kOutOfSteps };
  /// Reads the key of a `what` block at `rva` in full into `key`, charging a
  /// long search to the budget; a failed read gives its warning. (An offset
  /// lookup after a successful read cannot fail, so none follows.)
  KeyRead read_key(int64_t rva, const char* what, Utf16Span& key) {
    try {
      key = internal::read_utf16(pe_, rva, kVersionKeyUnits, Utf16Search::kWhole);
    } catch (const PEFormatError&) {
      pe_.warn(cant_read_key(what, rva));
      return KeyRead::kFailed;
    }
    const size_t searched = key.tail_searched;
    const bool in_budget =
        spend(static_cast<int64_t>((searched + kSearchBytesPerStep - 1) / kSearchBytesPerStep));
    return in_budget ? KeyRead::kRead : KeyRead::kOutOfSteps;
  }

  bool walk_children(int64_t c, uint16_t root_length);
  bool walk_string_tables(int64_t c, int64_t child_length, const Utf16Span& child_key);
  bool walk_strings(int64_t t, int64_t end, const Utf16Span& table_key);
  void walk_var(int64_t c, const Utf16Span& child_key);

  PE& pe_;
  const uint32_t rva_;
  /// The block's RVA rounded down to a multiple of 4.
  const uint32_t base_;
  av::ByteView block_;
  /// The block's file offset.
  int64_t off_ = 0;
};

void VersionWalk::run(uint32_t size) {
  if (!spend(1)) return;
  try {
    off_ = pe_.get_offset_from_rva(rva_);
  } catch (const PEFormatError&) {
    pe_.warn("Error parsing the version information, attempting to read OffsetToData with RVA: " +
             signed_hex_string(rva_));
    return;
  }
  block_ = pe_.slice_view(off_, off_ + size);
  if (size == 0 || block_.size() < kBlockHeaderSize) {
    pe_.warn_truncated_struct("VS_VERSIONINFO", off_);
    return;
  }
  const uint16_t length = field(block_, 0);

  const int64_t key_rva = at(kBlockHeaderSize);
  // The root key may run to the end of its section.
  int64_t max_units = 0x10000;
  if (const Section* s = pe_.get_section_by_rva(key_rva)) {
    const int64_t end = int64_t{s->VirtualAddress} + std::max(s->VirtualSize, s->SizeOfRawData);
    const int64_t room = end - key_rva;
    max_units = room >= 0 ? room / 2 : -((-room + 1) / 2);  // floor division
  }
  Utf16Span key;
  try {
    // Only its first units matter: the rest need not be searched.
    key = internal::read_utf16(pe_, key_rva, max_units, Utf16Search::kFirstFetch);
  } catch (const PEFormatError&) {
    pe_.warn(cant_read_key("VS_VERSION_INFO", key_rva));
    pe_.warn("Invalid VS_VERSION_INFO block: None");
    return;
  }
  if (!key.equals("VS_VERSION_INFO")) {
    pe_.warn("Invalid VS_VERSION_INFO block: " + shown_key(key));
    return;
  }

  const int64_t p = align(kRootKeyEnd);
  if (static_cast<int64_t>(from(p).size()) < kFixedFileInfoSize) {
    pe_.warn_truncated_struct("VS_FIXEDFILEINFO", off_ + p);
    return;
  }
  walk_children(align(p + kFixedFileInfoSize), length);
}

bool VersionWalk::walk_children(int64_t c, uint16_t root_length) {
  for (int level_steps = kVersionLevelSteps;;) {
    if (!spend(1)) return false;
    const av::ByteView header = from(c);
    if (static_cast<int64_t>(header.size()) < kBlockHeaderSize) {
      pe_.warn_truncated_struct("StringFileInfo", off_ + c);
      pe_.warn("Error parsing StringFileInfo/VarFileInfo struct");
      return true;
    }
    const uint16_t child_length = field(header, 0);
    const uint16_t value_length = field(header, 2);
    const uint16_t type = field(header, 4);
    Utf16Span key;
    const KeyRead read = read_key(at(c + kBlockHeaderSize), "StringFileInfo", key);
    if (read != KeyRead::kRead) return read == KeyRead::kFailed;
    // Only the prefix is compared; a Type above 1 or a value marks something else.
    const bool plain = type <= 1 && value_length == 0;
    if (plain && key.starts_with("StringFileInfo")) {
      if (!walk_string_tables(c, child_length, key)) return false;
    } else if (plain && key.starts_with("VarFileInfo")) {
      walk_var(c, key);
    }
    c = align(c + child_length);
    if (child_length == 0 || c >= root_length || --level_steps == 0) return true;
  }
}

bool VersionWalk::walk_string_tables(int64_t c, int64_t child_length, const Utf16Span& child_key) {
  int64_t t = align(c + kBlockHeaderSize + key_size(child_key));
  for (int level_steps = kVersionLevelSteps;;) {
    if (!spend(1)) return false;
    const av::ByteView header = from(t);
    if (static_cast<int64_t>(header.size()) < kBlockHeaderSize) {
      pe_.warn_truncated_struct("StringTable", off_ + t);
      return true;
    }
    const uint16_t table_length = field(header, 0);
    Utf16Span key;
    const KeyRead read = read_key(at(t + kBlockHeaderSize), "StringTable", key);
    if (read != KeyRead::kRead) return read == KeyRead::kFailed;
    const int64_t end = t + table_length;
    if (!walk_strings(t, end, key)) return false;
    // The StringFileInfo's own Length is compared with a position counted
    // from the start of the whole block, as the format's readers do.
    const int64_t next = align(end);
    if (next == t || next >= child_length || --level_steps == 0) return true;
    t = next;
  }
}

bool VersionWalk::walk_strings(int64_t t, int64_t end, const Utf16Span& table_key) {
  int64_t s = align(t + kBlockHeaderSize + key_size(table_key));
  for (int level_steps = kVersionLevelSteps; s < end;) {
    if (!spend(1)) return false;
    const av::ByteView header = from(s);
    if (static_cast<int64_t>(header.size()) < kBlockHeaderSize) {
      pe_.warn_truncated_struct("String", off_ + s);
      return true;
    }
    const uint16_t string_length = field(header, 0);
    const uint16_t value_length = field(header, 2);
    Utf16Span key;
    const KeyRead read = read_key(at(s + kBlockHeaderSize), "StringTable Key", key);
    if (read != KeyRead::kRead) return read == KeyRead::kFailed;
    const int64_t value_rva = at(align(s + kBlockHeaderSize + key_size(key)));
    try {
      // The value is dropped: only whether it can be read matters.
      internal::read_utf16(pe_, value_rva, value_length, Utf16Search::kFirstFetch);
      pe_.get_offset_from_rva(value_rva);
    } catch (const PEFormatError&) {
      pe_.warn(cant_read_key("StringTable Value", value_rva));
      return true;
    }
    s = string_length == 0 ? end : align(s + string_length);
    if (--level_steps == 0) return true;
  }
  return true;
}

void VersionWalk::walk_var(int64_t c, const Utf16Span& child_key) {
  // Only the first Var block of a VarFileInfo is looked at.
  const int64_t w = align(c + kBlockHeaderSize + key_size(child_key));
  if (static_cast<int64_t>(from(w).size()) < kBlockHeaderSize) {
    pe_.warn_truncated_struct("Var", off_ + w);
    return;
  }
  try {
    internal::read_utf16(pe_, at(w + kBlockHeaderSize), kVersionKeyUnits, Utf16Search::kFirstFetch);
  } catch (const PEFormatError&) {
    pe_.warn(cant_read_key("VarFileInfo Var", at(w + kBlockHeaderSize)));
  }
}

}  // namespace

void PE::warn_truncated_struct(std::string_view name, int64_t offset) {
  warn(quoted_corrupt_header_warning(name, offset));
}

void PE::parse_version_information(uint32_t rva, uint32_t size) {
  VersionWalk(*this, rva).run(size);
}

}  // namespace ember
