/*
 * Maps the first 8 bytes of a digest to a malware name, using a table read from a feed file, and
 * writes such files. A load parses the whole feed before it touches the published table, then
 * swaps one shared pointer, so a failed load leaves the old table in use. Readers search a
 * snapshot, which keeps its table alive and consistent even when a load lands midway. The writer
 * sorts keys and drops duplicates because lookups are binary searches.
 */
#include "scan/signature_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "foundation/endian.hpp"
#include "foundation/files.hpp"
#include "foundation/reason.hpp"
#include "foundation/unique_fd.hpp"
#include "scan/internal/file_reads.hpp"
#include "scan/internal/feed_format.hpp"

namespace av {
namespace {

constexpr std::string_view kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
static_assert(kEicar.size() == 68);
constexpr size_t kEicarMaxBuffer = 1024;
constexpr uint16_t kMaxNameBytes = 65535;

}  // namespace

// Needs at least 8 bytes at `digest`; one starting 01 02 03 04 05 06 07 08 gives
// 0x0102030405060708. Digests that agree in these bytes count as the same signature.
uint64_t signature_key(const uint8_t* digest) { return load_be<uint64_t>(digest); }

bool SignatureDB::load(const std::filesystem::path& path, std::string* error) {
  // Held for the whole load, so that tables are numbered and published in the same order. Lookups
  // do not wait for the parse, since `mutex` is taken only for the swap.
  std::lock_guard serial(load_mutex);

  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFeedBytes) {
    return fail(error, "signature feed is unavailable or exceeds 512 MiB");
  }
  // Non-blocking, so that a FIFO or device swapped in after the size query
  // cannot stall the load; it then fails the regular-file check below.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(error, "cannot open " + path.string());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(error, internal::kFeedChanged);
  }

  std::shared_ptr<Data> parsed = internal::read_feed(fd.get(), size, error);
  if (!parsed) return false;
  // Numbered before publication, after which the table is const. The scanner keeps this number in
  // its cache entries, so reloading a feed with an unchanged version still outdates old results.
  parsed->load_number = ++loads;
  std::shared_ptr<const Data> previous;
  {
    std::unique_lock swap(mutex);
    previous = std::exchange(data, std::move(parsed));
  }
  // The old table is freed here, outside the lock, unless a scan still holds it.
  return true;
}

bool SignatureDB::Data::lookup(const uint8_t* digest, std::string& name) const {
  const uint64_t key = signature_key(digest);
  // `keys` must be ascending, and `name_index` runs parallel to it. On a miss `name` stays
  // untouched.
  const auto it = std::lower_bound(keys.begin(), keys.end(), key);
  if (it == keys.end() || *it != key) return false;
  name = names[name_index[static_cast<size_t>(it - keys.begin())]];
  return true;
}

bool SignatureDB::lookup(const uint8_t* digest, std::string& name) const {
  const std::shared_ptr<const Data> content = snapshot();
  return content && content->lookup(digest, name);
}

bool SignatureDB::builtin_match(const uint8_t* data, size_t size, std::string& name) {
  // The test string may sit anywhere, but only in buffers of 68 to 1024 bytes.
  if (size < kEicar.size() || size > kEicarMaxBuffer) return false;
  const std::string_view buffer(reinterpret_cast<const char*>(data), size);
  if (buffer.find(kEicar) == std::string_view::npos) return false;
  name = "Eicar-Test-Signature";
  return true;
}

bool SignatureDB::loaded() const { return snapshot() != nullptr; }

uint64_t SignatureDB::version() const {
  const std::shared_ptr<const Data> content = snapshot();
  return content ? content->version : 0;
}

size_t SignatureDB::count() const {
  const std::shared_ptr<const Data> content = snapshot();
  return content ? content->keys.size() : 0;
}

uint64_t SignatureDB::load_count() const {
  const std::shared_ptr<const Data> content = snapshot();
  return content ? content->load_number : 0;
}

bool SignatureDB::write(const std::filesystem::path& path, uint64_t version,
                        std::vector<std::pair<uint64_t, std::string>> pairs, std::string* error) {
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // Keeps one pair per key; the sort is not stable, so which name survives among duplicates is
  // unspecified.
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              pairs.end());
  if (pairs.size() > kMaxFeedEntries) return fail(error, "too many entries for a signature feed");

  std::vector<uint32_t> index_of_pair;
  index_of_pair.reserve(pairs.size());
  std::vector<const std::string*> names;
  // Stores each distinct name once: names A, B, A give indexes 0, 1, 0. The views and pointers
  // refer into `pairs`, which must not change from here on.
  std::unordered_map<std::string_view, uint32_t> known;
  for (const auto& [key, name] : pairs) {
    auto [it, added] = known.emplace(name, static_cast<uint32_t>(names.size()));
    if (added) names.push_back(&name);
    index_of_pair.push_back(it->second);
  }
  if (names.size() > kMaxFeedNames) return fail(error, "too many names for a signature feed");

  // Mirrors the layout appended below; a 5-byte name takes 7 bytes with its length prefix.
  uint64_t total = internal::kFeedHeaderBytes + internal::kFeedEntryBytes * pairs.size();
  for (const std::string* name : names) total += 2 + std::min<size_t>(name->size(), kMaxNameBytes);
  if (total > kMaxFeedBytes) return fail(error, "signature feed would exceed 512 MiB");

  std::string feed;
  feed.reserve(total);
  feed.append(internal::kFeedMagic, sizeof internal::kFeedMagic);
  append_le<uint64_t>(feed, version);
  append_le<uint32_t>(feed, static_cast<uint32_t>(pairs.size()));
  append_le<uint32_t>(feed, static_cast<uint32_t>(names.size()));
  for (const std::string* name : names) {
    // Longer names are cut, since a length of 65536 would wrap to 0 in the 16-bit field.
    const uint16_t length = static_cast<uint16_t>(std::min<size_t>(name->size(), kMaxNameBytes));
    append_le<uint16_t>(feed, length);
    feed.append(*name, 0, length);
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    append_le<uint64_t>(feed, pairs[i].first);
    append_le<uint32_t>(feed, index_of_pair[i]);
  }
  if (!write_file(path, feed)) return fail(error, "cannot write " + path.string());
  return true;
}

}  // namespace av
