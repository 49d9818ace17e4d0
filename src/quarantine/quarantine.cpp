#include "quarantine/quarantine.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "foundation/dir_fd.hpp"
#include "foundation/private_folders.hpp"
#include "quarantine/internal/hooks.hpp"
#include "quarantine/internal/store_layout.hpp"
#include "quarantine/internal/store_lock.hpp"

namespace av {
namespace {

/// Makes `dir` and its "files" folder of mode 0700 when missing; failures
/// are left for the operations to meet.
void make_store_folders(const std::filesystem::path& dir) {
  // The folders above are the data folder and those that lead to it: made
  // for the user alone when missing, left as their owner made them otherwise.
  make_private_folders(dir.parent_path());
  for (const std::filesystem::path& folder : {dir, dir / internal::kFilesFolder}) {
    ::mkdir(folder.c_str(), internal::kFolderMode);
    // One that an earlier version made with a wider mode is narrowed, so an
    // upgrade ends as a fresh install does; a link in its place, or another
    // user's folder, keeps its mode.
    open_owned_nofollow(folder, O_RDONLY | O_DIRECTORY, internal::kFolderMode);
  }
}

}  // namespace

Quarantine::Quarantine(std::filesystem::path folder) : dir(std::move(folder)) {
  make_store_folders(dir);
  internal::StoreLock lock(mutex, dir);
  // Items that only their records list (an add whose batch was never
  // written) join the index at the next flush.
  load(&unindexed_);
  batch_end_ = internal::index_batch(items.size());
}

Quarantine::~Quarantine() {
  try {
    flush();
  } catch (...) {
    // The records list every item the index lacks; the next load finds them.
  }
}

std::vector<QuarantineItem> Quarantine::list() const {
  internal::StoreLock lock(mutex, dir);
  return internal::read_items(dir);
}

void Quarantine::flush() {
  {
    // Nothing to write: the store's lock, which another process may hold
    // for a long copy, is not waited for.
    std::lock_guard lock(mutex);
    if (unindexed_ == 0) return;
  }
  internal::StoreLock lock(mutex, dir);
  flush_locked();
}

void Quarantine::flush_locked() {
  if (unindexed_ == 0) return;
  // Read afresh: other processes may have added or taken items meanwhile.
  size_t recovered = 0;
  load(&recovered);
  if (recovered == 0) {
    unindexed_ = 0;
    batch_end_ = internal::index_batch(items.size());
  } else if (!save()) {
    // The records keep listing the items; the next batch tries again, a
    // batch later, so that an index that cannot be written costs no more.
    batch_end_ = unindexed_ + internal::index_batch(items.size());
  }
}

void Quarantine::note_added() {
  if (++unindexed_ >= batch_end_) flush_locked();
}

void Quarantine::load(size_t* recovered) { items = internal::read_items(dir, recovered); }

bool Quarantine::save() {
  if (!internal::write_index(dir, items)) return false;
  unindexed_ = 0;
  batch_end_ = internal::index_batch(items.size());
  return true;
}

std::optional<size_t> Quarantine::position_of(const std::string& id) const {
  const auto it = std::find_if(items.begin(), items.end(),
                               [&](const QuarantineItem& item) { return item.id == id; });
  if (it == items.end()) return std::nullopt;
  return static_cast<size_t>(it - items.begin());
}

Quarantine::Forget Quarantine::forget(size_t position, bool has_payload) {
  const QuarantineItem item = items[position];
  const std::string payload = internal::payload_path(dir, item.id).string();
  const std::string record = internal::record_path(dir, item.id).string();
  // The record is rewritten before the index drops the item and removed only
  // after the payload, so an interruption leaves a payload with its record,
  // which the next load lists again.
  if (has_payload && !internal::write_file_atomic(record, internal::item_text(item))) {
    return Forget::RecordNotSaved;
  }
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(position));
  if (!save()) {
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), item);
    return Forget::IndexNotSaved;
  }
  internal::reach(internal::QuarantineStage::BeforePayloadRemoval);
  // A payload that is already gone counts as removed.
  if (has_payload && ::unlink(payload.c_str()) != 0 && errno != ENOENT) {
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(position), item);
    save();
    return Forget::PayloadKept;
  }
  ::unlink(record.c_str());
  return Forget::Done;
}

bool Quarantine::remove(const std::string& id) {
  internal::StoreLock lock(mutex, dir);
  load();
  const std::optional<size_t> position = position_of(id);
  if (!position) return false;
  struct stat st;
  const bool has_payload = ::lstat(internal::payload_path(dir, id).c_str(), &st) == 0;
  // A payload already gone (deleted by hand, lost in a crash) must not pin its
  // item in the list forever; anything else in its place is left alone.
  if (!has_payload && errno != ENOENT) return false;
  if (has_payload && !S_ISREG(st.st_mode)) return false;
  return forget(*position, has_payload) == Forget::Done;
}

}  // namespace av
