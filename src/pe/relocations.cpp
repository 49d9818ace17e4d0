// Relocation blocks: the base-relocation directory, and the blocks that
// dynamic relocations and function overrides carry. Entries are checked for
// repeats and dropped.

#include <array>

#include "pe/internal/directory_steps.hpp"
#include "pe/limits.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

constexpr int64_t kBlockHeaderSize = 8;
constexpr int kBaseRelocationFormat = 0;
/// The one entry format with 32-bit entries.
constexpr int kWideEntryFormat = 3;
constexpr uint32_t kEntryOffsetMask = 0xFFF;

/// The keys met so far in one block: 16-bit words, or 12-bit offsets.
class EntryKeys {
 public:
  explicit EntryKeys(size_t expected) : use_bits_(expected > kLinearLimit) {
    if (use_bits_) bits_.fill(0);
  }

  /// Records `key`; false when it was met before.
  bool insert(uint32_t key) {
    if (!use_bits_) {
      for (size_t i = 0; i < count_; ++i) {
        if (few_[i] == key) return false;
      }
      few_[count_++] = key;
      return true;
    }
    uint64_t& word = bits_[key >> 6];
    const uint64_t bit = uint64_t{1} << (key & 63);
    if (word & bit) return false;
    word |= bit;
    return true;
  }

 private:
  /// Blocks up to this many entries are compared pairwise, sparing the bitmap.
  static constexpr size_t kLinearLimit = 32;
  bool use_bits_;
  size_t count_ = 0;
  std::array<uint32_t, kLinearLimit> few_;
  std::array<uint64_t, (1u << 16) / 64> bits_;
};

}  // namespace

bool PE::take_relocation_reads(int64_t n) {
  relocation_reads_ += n;
  return relocation_reads_ <= file_size() + kRelocationReadAllowance;
}

bool PE::parse_base_relocations(int64_t rva, int64_t size) {
  return parse_relocations(rva, size, kBaseRelocationFormat);
}

bool PE::parse_relocations(int64_t rva, int64_t size, int format) {
  const int64_t end = rva + size;
  if (rva >= end) return false;
  const int64_t max_blocks = walk_cap(kBlockHeaderSize);
  int64_t blocks = 0;
  while (true) {
    // Sections aliasing one region could repeat blocks far beyond the file's size.
    if (blocks == max_blocks || !take_relocation_reads(1)) return blocks > 0;
    const std::optional<RecordView> read =
        read_whole_record(rva, kBlockHeaderSize, "IMAGE_BASE_RELOCATION",
                          "Invalid relocation information. Can't read data at RVA: ");
    if (!read) return blocks > 0;
    const av::ByteView header = read->bytes;
    const uint32_t virtual_address = *header.read_le<uint32_t>(0);
    const uint32_t size_of_block = *header.read_le<uint32_t>(4);
    if (virtual_address > SizeOfImage) {
      warn("Invalid relocation information. VirtualAddress outside of Image: " +
           hex_string(virtual_address));
      return blocks > 0;
    }
    if (size_of_block > SizeOfImage) {
      warn("Invalid relocation information. SizeOfBlock too large: " +
           std::to_string(size_of_block));
      return blocks > 0;
    }
    // A SizeOfBlock below the header size gives a negative length, which the
    // read treats by its own rules.
    check_relocation_entries(rva + kBlockHeaderSize, virtual_address,
                             int64_t{size_of_block} - kBlockHeaderSize, format, nullptr);
    ++blocks;
    // A zero-sized block would never advance.
    if (size_of_block == 0) return true;
    rva += size_of_block;
    if (rva >= end) return true;
  }
}

std::vector<int32_t> PE::parse_relocation_entries(int64_t rva, int64_t block_va, int64_t length,
                                                  int format) {
  std::vector<int32_t> offsets;
  check_relocation_entries(rva, block_va, length, format, &offsets);
  return offsets;
}

void PE::check_relocation_entries(int64_t rva, int64_t block_va, int64_t length, int format,
                                  std::vector<int32_t>* offsets) {
  const std::optional<RecordView> read = read_record(rva, length);
  if (!read) {
    warn("Bad RVA in relocation data: " + hex_string(static_cast<uint64_t>(rva)));
    return;
  }
  const av::ByteView data = read->bytes;
  const size_t width = format == kWideEntryFormat ? 4 : 2;
  const size_t count = data.size() / width;  // a trailing odd byte is no entry
  EntryKeys keys(count);
  size_t examined = 0;
  for (size_t i = 0; i < count; ++i) {
    uint32_t offset;
    uint32_t key;
    if (width == 4) {
      offset = *data.read_le<uint32_t>(i * 4) & kEntryOffsetMask;
      key = offset;
    } else {
      const uint16_t word = *data.read_le<uint16_t>(i * 2);
      offset = word & kEntryOffsetMask;
      // Base relocations repeat only with the same type as well.
      key = format == kBaseRelocationFormat ? word : offset;
    }
    ++examined;
    if (!keys.insert(key)) {
      warn("Overlapping offsets in relocation data at RVA: " +
           hex_string(static_cast<uint64_t>(block_va) + offset));
      break;
    }
    if (offsets != nullptr) offsets->push_back(static_cast<int32_t>(offset));
  }
  take_relocation_reads(static_cast<int64_t>(examined));
}

namespace internal {

void run_base_relocation_step(PE& pe, int64_t rva, int64_t size) {
  pe.start_relocation_reads();
  if (pe.parse_base_relocations(rva, size)) pe.has_relocations = true;
}

}  // namespace internal
}  // namespace ember
