#include "scan/internal/feed_format.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "foundation/endian.hpp"
#include "foundation/reason.hpp"
#include "scan/internal/file_reads.hpp"

namespace av::internal {
namespace {

/// Bytes read from the file at a time: the whole of a load's memory beyond the table.
constexpr size_t kFeedReadBytes = 1024 * 1024;
/// Entries decoded per read, so that a read holds whole entries.
constexpr size_t kEntriesPerRead = kFeedReadBytes / kFeedEntryBytes;

std::shared_ptr<SignatureDB::Data> fail(std::string* error, const char* reason) {
  av::fail(error, reason);
  return nullptr;
}

/// Sequential reads of the feed through one fixed buffer. Offsets are checked
/// against the size the load started from; bytes that fail to arrive mean the
/// file changed under us.
class FeedReader {
 public:
  FeedReader(int fd, uint64_t size) : fd_(fd), size_(size), buffer_(new uint8_t[kFeedReadBytes]) {}

  uint64_t offset() const { return offset_; }
  uint64_t remaining() const { return size_ - offset_; }

  /// Copies the next `n` bytes (at most `remaining()`) to `out`; false when
  /// the file delivers fewer.
  bool take(uint8_t* out, size_t n) {
    if (n > remaining()) return false;
    while (n > 0) {
      if (at_ == held_ && !refill(std::min<uint64_t>(remaining() - (held_ - at_), kFeedReadBytes))) return false;
      const size_t part = std::min(n, held_ - at_);
      std::memcpy(out, buffer_.get() + at_, part);
      at_ += part;
      offset_ += part;
      out += part;
      n -= part;
    }
    return true;
  }

  /// The next `n` bytes (at most `kFeedReadBytes` and `remaining()`) in place,
  /// valid until the next call; null when the file delivers fewer.
  const uint8_t* view(size_t n) {
    if (held_ - at_ < n) {
      // Keep the unread tail and fill the buffer up behind it.
      const size_t tail = held_ - at_;
      std::memmove(buffer_.get(), buffer_.get() + at_, tail);
      held_ = tail;
      at_ = 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kFeedReadBytes - tail, size_ - (offset_ + tail)));
      if (!read_at(fd_, buffer_.get() + tail, want, offset_ + tail)) return nullptr;
      held_ += want;
      if (held_ < n) return nullptr;
    }
    const uint8_t* p = buffer_.get() + at_;
    at_ += n;
    offset_ += n;
    return p;
  }

 private:
  bool refill(uint64_t want) {
    if (!read_at(fd_, buffer_.get(), static_cast<size_t>(want), offset_)) return false;
    at_ = 0;
    held_ = static_cast<size_t>(want);
    return true;
  }

  int fd_;
  uint64_t size_;
  uint64_t offset_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t at_ = 0;
  size_t held_ = 0;
};

/// Whether `fd` still holds exactly `size` bytes: its last byte can be read
/// and nothing after it. Checked before the content is judged, so that a file
/// whose size changed (a /proc file reports 0 and then delivers text) is
/// reported as changed whatever its first bytes are.
bool holds_exactly(int fd, uint64_t size) {
  uint8_t last = 0;
  return (size == 0 || read_at(fd, &last, 1, size - 1)) && ends_at(fd, size);
}

}  // namespace

std::shared_ptr<SignatureDB::Data> read_feed(int fd, uint64_t size, std::string* error) {
  if (!holds_exactly(fd, size)) return fail(error, kFeedChanged);
  FeedReader in(fd, size);
  uint8_t header[kFeedHeaderBytes];
  if (!in.take(header, static_cast<size_t>(std::min<uint64_t>(size, kFeedHeaderBytes)))) {
    return fail(error, kFeedChanged);
  }
  if (size <= 7 || std::memcmp(header, kFeedMagic, sizeof kFeedMagic) != 0) {
    return fail(error, "not a signature feed");
  }
  if (size < kFeedHeaderBytes) return fail(error, "truncated");

  const uint64_t version = load_le<uint64_t>(header + 8);
  const uint32_t entries = load_le<uint32_t>(header + 16);
  const uint32_t names = load_le<uint32_t>(header + 20);
  const uint64_t body = size - kFeedHeaderBytes;
  // Counts are checked against the file's size before anything is sized from them.
  if (entries > kMaxFeedEntries || names > kMaxFeedNames || entries < names ||
      body / kFeedEntryBytes < entries || body / 2 < names || (entries >= 1 && names == 0)) {
    return fail(error, "invalid signature feed counts");
  }

  auto data = std::make_shared<SignatureDB::Data>();
  data->version = version;
  data->names.resize(names);
  for (std::string& name : data->names) {
    if (in.remaining() < 2) return fail(error, "truncated names");
    uint8_t length_bytes[2];
    if (!in.take(length_bytes, 2)) return fail(error, kFeedChanged);
    const uint16_t length = load_le<uint16_t>(length_bytes);
    if (in.remaining() < length) return fail(error, "truncated name");
    name.resize(length);
    if (!in.take(reinterpret_cast<uint8_t*>(name.data()), length)) return fail(error, kFeedChanged);
  }

  // Entries that fit before the end; the walk below stops there.
  const uint64_t present = std::min<uint64_t>(entries, in.remaining() / kFeedEntryBytes);
  data->keys.resize(entries);
  data->name_index.resize(entries);
  uint64_t* keys = data->keys.data();
  uint32_t* indexes = data->name_index.data();
  bool index_valid = true;
  bool sorted = true;
  uint64_t previous = 0;
  for (uint64_t done = 0; done < present;) {
    const size_t batch = static_cast<size_t>(std::min<uint64_t>(present - done, kEntriesPerRead));
    const uint8_t* p = in.view(batch * kFeedEntryBytes);
    if (!p) return fail(error, kFeedChanged);
    for (size_t i = 0; i < batch; ++i, p += kFeedEntryBytes) {
      const uint64_t key = load_le<uint64_t>(p);
      const uint32_t index = load_le<uint32_t>(p + 8);
      index_valid &= index < names;
      sorted &= done + i == 0 || key >= previous;
      previous = key;
      keys[done + i] = key;
      indexes[done + i] = index;
    }
    if (!index_valid) return fail(error, "invalid signature name index");
    done += batch;
  }
  if (present < entries) return fail(error, "truncated entries");
  // Noted during the walk but reported after it: every entry must be whole
  // and its index valid before the order counts.
  if (!sorted) return fail(error, "entries not sorted");
  if (in.remaining() != 0) return fail(error, "unexpected trailing feed data");
  if (!ends_at(fd, size)) return fail(error, kFeedChanged);
  return data;
}

}  // namespace av::internal
