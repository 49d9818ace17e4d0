#include "scan/internal/feed_format.hpp"

#include <cstring>

#include "foundation/reason.hpp"

namespace av::internal {
namespace {

std::shared_ptr<const SignatureDB::Data> fail(std::string* error, const char* reason) {
  av::fail(error, reason);
  return nullptr;
}

}  // namespace

std::shared_ptr<const SignatureDB::Data> parse_feed(ByteView feed, std::string* error) {
  if (feed.size() <= 7 || std::memcmp(feed.data(), kFeedMagic, sizeof kFeedMagic) != 0) {
    return fail(error, "not a signature feed");
  }
  if (feed.size() < kFeedHeaderBytes) return fail(error, "truncated");

  auto data = std::make_shared<SignatureDB::Data>();
  data->version = *feed.read_le<uint64_t>(8);
  const uint32_t entries = *feed.read_le<uint32_t>(16);
  const uint32_t names = *feed.read_le<uint32_t>(20);
  const size_t body = feed.size() - kFeedHeaderBytes;
  // Counts are checked against the bytes present before anything is reserved.
  if (entries > kMaxFeedEntries || names > kMaxFeedNames || entries < names ||
      body / kFeedEntryBytes < entries || body / 2 < names || (entries >= 1 && names == 0)) {
    return fail(error, "invalid signature feed counts");
  }

  size_t off = kFeedHeaderBytes;
  data->names.reserve(names);
  for (uint32_t i = 0; i < names; ++i) {
    const auto length = feed.read_le<uint16_t>(off);
    if (!length) return fail(error, "truncated names");
    off += 2;
    if (!feed.contains(off, *length)) return fail(error, "truncated name");
    data->names.emplace_back(feed.sub(off, *length).as_chars());
    off += *length;
  }

  data->keys.reserve(entries);
  data->name_index.reserve(entries);
  bool sorted = true;
  for (uint32_t i = 0; i < entries; ++i) {
    if (!feed.contains(off, kFeedEntryBytes)) return fail(error, "truncated entries");
    const uint64_t key = *feed.read_le<uint64_t>(off);
    const uint32_t index = *feed.read_le<uint32_t>(off + 8);
    if (index >= names) return fail(error, "invalid signature name index");
    if (!data->keys.empty() && key < data->keys.back()) sorted = false;
    data->keys.push_back(key);
    data->name_index.push_back(index);
    off += kFeedEntryBytes;
  }
  // Noted during the walk but reported after it: every entry must be whole
  // and its index valid before the order counts.
  if (!sorted) return fail(error, "entries not sorted");
  if (off != feed.size()) return fail(error, "unexpected trailing feed data");
  return data;
}

}  // namespace av::internal
