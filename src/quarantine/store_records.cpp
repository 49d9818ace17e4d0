#include <unordered_set>

#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "quarantine/internal/store_layout.hpp"

namespace av::internal {
namespace {

namespace fs = std::filesystem;

/// The parsed JSON of a regular file of at most `max_bytes`; a discarded
/// value when it is missing, larger, unreadable or no JSON.
nlohmann::json read_json(const fs::path& path, uint64_t max_bytes) {
  std::string text;
  if (read_regular_file(path, max_bytes, text) != ReadStatus::Ok) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return parse_json(text);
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

std::vector<QuarantineItem> read_items(const fs::path& dir) {
  std::vector<QuarantineItem> items;
  std::unordered_set<std::string> ids;

  const nlohmann::json index = read_json(dir / kIndexName, kMaxIndexBytes);
  if (index.is_array()) {
    for (const nlohmann::json& element : index) {
      QuarantineItem item;
      if (item_from_json(element, item) && ids.insert(item.id).second) items.push_back(std::move(item));
    }
  }

  // Recovery: an item whose record and payload are intact is listed even
  // when the index lost it (an interrupted write, a damaged index).
  std::error_code ec;
  fs::directory_iterator it(dir / kFilesFolder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != kRecordSuffix) continue;
    const std::string stem = path.stem().native();
    // A listed id needs no reading: its record could add nothing.
    if (ids.count(stem) != 0) continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(fs::symlink_status(path, status_ec)) || status_ec) continue;
    QuarantineItem item;
    if (!item_from_json(read_json(path, kMaxRecordBytes), item) || item.id != stem) continue;
    if (!fs::is_regular_file(fs::symlink_status(payload_path(dir, item.id), status_ec)) ||
        status_ec) {
      continue;
    }
    ids.insert(item.id);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace av::internal
