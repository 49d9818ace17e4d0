#include "quarantine/quarantine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quarantine/internal/store_layout.hpp"
#include "quarantine/internal/store_lock.hpp"

namespace av {

Quarantine::Quarantine(std::filesystem::path folder) : dir(std::move(folder)) {
  std::error_code ec;
  std::filesystem::create_directories(dir / internal::kFilesFolder, ec);
  internal::StoreLock lock(mutex, dir);
  load();
}

std::vector<QuarantineItem> Quarantine::list() const {
  internal::StoreLock lock(mutex, dir);
  return internal::read_items(dir);
}

void Quarantine::load() { items = internal::read_items(dir); }

bool Quarantine::save() { return internal::write_index(dir, items); }

bool Quarantine::remove(const std::string& id) {
  internal::StoreLock lock(mutex, dir);
  load();
  const auto it = std::find_if(items.begin(), items.end(),
                               [&](const QuarantineItem& item) { return item.id == id; });
  if (it == items.end()) return false;
  const QuarantineItem item = *it;
  const auto position = it - items.begin();
  const std::string payload = internal::payload_path(dir, id).string();
  const std::string record = internal::record_path(dir, id).string();

  struct stat st;
  const bool has_payload = ::lstat(payload.c_str(), &st) == 0;
  // A payload already gone (deleted by hand, lost in a crash) must not pin its
  // item in the list forever; anything else in its place is left alone.
  if (!has_payload && errno != ENOENT) return false;
  if (has_payload && !S_ISREG(st.st_mode)) return false;
  // The record is rewritten before the index drops the item, so an
  // interruption leaves a payload that the next load lists again.
  if (has_payload && !internal::write_file_atomic(record, internal::item_text(item))) return false;

  items.erase(items.begin() + position);
  if (!save()) {
    items.insert(items.begin() + position, item);
    return false;
  }
  if (has_payload && ::unlink(payload.c_str()) != 0 && errno != ENOENT) {
    items.insert(items.begin() + position, item);
    save();
    return false;
  }
  ::unlink(record.c_str());
  return true;
}

}  // namespace av
