#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "quarantine/internal/item_keys.hpp"
#include "quarantine/internal/store_layout.hpp"

namespace av::internal {
namespace {

namespace fs = std::filesystem;

/// The valid items of an index text, the first of each id, in order; none
/// when the text is not a JSON array.
std::vector<QuarantineItem> index_items(std::string_view text) {
  // The parser keeps a frame for every level; an index has two.
  if (json_nests_deeper_than(text, kMaxIndexDepth)) return {};
  using Event = nlohmann::json::parse_event_t;
  std::vector<QuarantineItem> items;
  std::unordered_set<std::string> ids;
  // Each element becomes an item as soon as it is read and is dropped then,
  // and of its members only the item keys are kept, so memory follows the
  // items found, not the size of the text.
  const auto take = [&](int depth, Event event, nlohmann::json& parsed) {
    if (depth == 0) return event != Event::object_start;
    if (depth == 1) {
      if (event == Event::object_start) return true;
      QuarantineItem item;
      if (event == Event::object_end && item_from_json(parsed, item) &&
          ids.insert(item.id).second) {
        items.push_back(std::move(item));
      }
      return false;
    }
    // The members of an item: the item keys alone are kept. An array or
    // object among them stays empty, which is enough for no item to accept it.
    if (depth == 2) {
      return event != Event::key ||
             std::find(kItemKeys.begin(), kItemKeys.end(), parsed.get_ref<const std::string&>()) !=
                 kItemKeys.end();
    }
    return false;
  };
  const nlohmann::json root = parse_json(text, take);
  // Text that does not parse to the end counts as no index at all.
  if (!root.is_array()) return {};
  return items;
}

/// Whether `name` in the folder `folder` is a regular file (not a link to one).
bool is_regular_at(int folder, const std::string& name) {
  struct stat st;
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

fs::path payload_path(const fs::path& dir, const std::string& id) {
  return dir / kFilesFolder / (id + kPayloadSuffix);
}

fs::path record_path(const fs::path& dir, const std::string& id) {
  return dir / kFilesFolder / (id + kRecordSuffix);
}

bool write_file_atomic(const fs::path& target, std::string_view bytes) {
  return write_file(target, bytes, {.mode = 0600, .durable = true});
}

std::string item_text(const QuarantineItem& item) { return json_text(item.to_json(), 2); }

bool write_index(const fs::path& dir, const std::vector<QuarantineItem>& items) {
  nlohmann::json array = nlohmann::json::array();
  for (const QuarantineItem& item : items) array.push_back(item.to_json());
  return write_file_atomic(dir / kIndexName, json_text(array, 2));
}

std::vector<QuarantineItem> read_items(const fs::path& dir, size_t* recovered) {
  std::vector<QuarantineItem> items;
  if (recovered) *recovered = 0;
  std::unordered_set<std::string> ids;

  std::string index_text;
  if (read_regular_file(dir / kIndexName, kMaxIndexBytes, index_text) == ReadStatus::Ok) {
    items = index_items(index_text);
    for (const QuarantineItem& item : items) ids.insert(item.id);
  }

  // Recovery: an item whose record and payload are intact is listed even
  // when the index lost it (an interrupted write, a damaged index).
  const fs::path files = dir / kFilesFolder;
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(files.c_str()), ::closedir);
  if (!listing) return items;
  const int folder = ::dirfd(listing.get());
  const std::string_view suffix = kRecordSuffix;
  // A listing error ends the pass like its end does.
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() <= suffix.size() || !name.ends_with(suffix)) continue;
    const std::string stem(name.substr(0, name.size() - suffix.size()));
    // Only a record named by a valid id can be taken, and a listed id needs
    // no reading: its record could add nothing.
    if (!is_lower_hex(stem, kIdLength) || ids.count(stem) != 0) continue;
    if (!is_regular_at(folder, entry->d_name)) continue;
    QuarantineItem item;
    if (!item_from_json(read_json_file(files / entry->d_name, kMaxRecordBytes), item) ||
        item.id != stem || !is_regular_at(folder, stem + kPayloadSuffix)) {
      continue;
    }
    ids.insert(item.id);
    items.push_back(std::move(item));
    if (recovered) ++*recovered;
  }
  return items;
}

}  // namespace av::internal
