// Exception directory of x64 and Itanium images: the function entries, each
// unwind record they reference (decoded once), and the chains between them.

#include <algorithm>
#include <unordered_map>

#include "pe/internal/directory_steps.hpp"
#include "pe/internal/format.hpp"
#include "pe/pe.hpp"

namespace ember {
namespace {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineIa64 = 0x200;

constexpr int64_t kRuntimeFunctionSize = 12;
constexpr int64_t kUnwindHeaderSize = 4;
constexpr int64_t kChainFieldSize = 4;
/// Flag of a chained unwind record, in its first byte.
constexpr uint8_t kChainInfoFlag = 0x20;

constexpr uint8_t kOpEpilog = 6;

constexpr const char* kShortRecord = "Data length less than expected header length.";

/// Code slots of the record, made even.
int64_t padded_slots(uint8_t slots) { return (slots + 1) & ~1; }

/// Bytes the record takes: its header, its padded code slots and, when any
/// flag is set, the handler or chain field.
int64_t needed_length(av::ByteView record) {
  const uint8_t flags = *record.byte_at(0) >> 3;
  return kUnwindHeaderSize + 2 * padded_slots(*record.byte_at(2)) +
         (flags != 0 ? kChainFieldSize : 0);
}

/// Slots an unwind operation takes, or 0 for one that is not recognised.
int slots_of(uint8_t op, uint8_t info, bool first_epilog) {
  switch (op) {
    case 0:
    case 2:
    case 3:
    case 10:
      return 1;
    case 1:
      return info == 0 ? 2 : 3;
    case 4:
    case 8:
      return 2;
    case 5:
    case 9:
      return 3;
    case kOpEpilog:
      return first_epilog && (info & 1) == 0 ? 2 : 1;
    default:
      return 0;
  }
}

}  // namespace

std::string PE::parse_unwind_info(UnwindInfo& state, av::ByteView bytes, uint64_t file_offset) {
  if (state.parsed) return {};
  if (static_cast<int64_t>(bytes.size()) < kUnwindHeaderSize) throw PEFormatError(kShortRecord);
  // A record cut short by its data is left undecoded, without a word.
  if (needed_length(bytes) > static_cast<int64_t>(bytes.size())) return {};
  const uint8_t version = *bytes.byte_at(0) & 0x7;
  if (version != 1 && version != 2) {
    return "Unsupported version of UNWIND_INFO at " + hex_string(file_offset);
  }
  const uint8_t slots = *bytes.byte_at(2);
  const size_t size = bytes.size();
  size_t position = kUnwindHeaderSize;
  for (int remaining = slots; remaining > 0;) {
    // Operations may take more slots than the record declares.
    const std::optional<uint8_t> code = bytes.byte_at(position + 1);
    if (!code) throw PEFormatError(kShortRecord);
    const uint8_t op = *code & 0xF;
    const int taken = slots_of(op, *code >> 4, !state.epilog_seen);
    if (taken == 0) return "Unknown UNWIND_CODE at " + hex_string(file_offset + position);
    if (size - position < static_cast<size_t>(taken) * 2) throw PEFormatError(kShortRecord);
    if (op == kOpEpilog) state.epilog_seen = true;
    remaining -= taken;
    position += static_cast<size_t>(taken) * 2;
  }
  if (*bytes.byte_at(0) & kChainInfoFlag) {
    state.has_chain = true;
    // The chain field follows the padded slots, wherever the codes ended.
    state.chain_begin =
        *bytes.read_le<uint32_t>(static_cast<size_t>(kUnwindHeaderSize + 2 * padded_slots(slots)));
  }
  state.parsed = true;
  return {};
}

bool PE::parse_exceptions(int64_t rva, int64_t size) {
  if ((Machine != kMachineAmd64 && Machine != kMachineIa64) || size < kRuntimeFunctionSize) {
    return false;
  }
  // Entries are read from the file: a declared size cannot make more of them.
  const int64_t count = std::min(size / kRuntimeFunctionSize, walk_cap(kRuntimeFunctionSize));
  // Only what the chain test needs is kept: every BeginAddress, the state of
  // each unwind record, and the entries whose record is chained.
  std::vector<uint32_t> begins;
  std::unordered_map<uint32_t, UnwindInfo> unwind;
  std::vector<RuntimeFunction> chained;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t entry_rva = rva + kRuntimeFunctionSize * i;
    const av::ByteView entry = get_data_view(entry_rva, kRuntimeFunctionSize);
    const int64_t offset = get_offset_from_rva(entry_rva);
    if (static_cast<int64_t>(entry.size()) < kRuntimeFunctionSize) {
      warn(corrupt_header_warning("RUNTIME_FUNCTION", offset));
      break;
    }
    const uint32_t begin = *entry.read_le<uint32_t>(0);
    const uint32_t unwind_rva = *entry.read_le<uint32_t>(8);
    // An odd UnwindData is no record address; the entry counts without it.
    if (unwind_rva & 1) {
      begins.push_back(begin);
      continue;
    }
    const uint64_t record_offset = static_cast<uint64_t>(get_offset_from_rva(unwind_rva));
    UnwindInfo& state = unwind[unwind_rva];
    // A record shared with earlier entries is decoded already: reading it again
    // could not fail where the offset lookup above did not. A new record is
    // read whole once its header has told its length.
    if (!state.parsed) {
      const av::ByteView head = get_data_view(unwind_rva, kUnwindHeaderSize);
      const bool header_only = static_cast<int64_t>(head.size()) < kUnwindHeaderSize ||
                               needed_length(head) <= kUnwindHeaderSize;
      const av::ByteView record =
          header_only ? head : get_data_view(unwind_rva, needed_length(head));
      std::string problem = parse_unwind_info(state, record, record_offset);
      if (!problem.empty()) {
        warn(std::move(problem));
        break;
      }
    }
    begins.push_back(begin);
    if (state.has_chain) chained.push_back({begin, offset, unwind_rva, true});
  }

  std::sort(begins.begin(), begins.end());
  for (const RuntimeFunction& f : chained) {
    UnwindInfo& state = unwind[f.unwind_rva];
    if (!std::binary_search(begins.begin(), begins.end(), state.chain_begin)) {
      warn(internal::format(
          "FunctionEntry of UNWIND_INFO at %llx points to an entry that does not exist",
          static_cast<unsigned long long>(f.file_offset)));
    } else if (state.chain_used) {
      warn(
          internal::format("Failed parsing FunctionEntry of UNWIND_INFO at %llx: Chained function "
                           "entry cannot be changed",
                           static_cast<unsigned long long>(f.file_offset)));
    } else {
      state.chain_used = true;
    }
  }
  return true;
}

namespace internal {

void run_exception_step(PE& pe, int64_t rva, int64_t size) { pe.parse_exceptions(rva, size); }

}  // namespace internal
}  // namespace ember
