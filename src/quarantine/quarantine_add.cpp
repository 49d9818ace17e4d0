#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/dir_fd.hpp"
#include "foundation/encoding.hpp"
#include "foundation/identifiers.hpp"
#include "foundation/paths.hpp"
#include "quarantine/internal/hooks.hpp"
#include "quarantine/internal/scramble.hpp"
#include "quarantine/internal/store_layout.hpp"
#include "quarantine/internal/store_lock.hpp"
#include "quarantine/quarantine.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;

/// Whether every component of `folder` begins `path`.
bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (const fs::path& part : folder) {
    // "a/b/" ends with an empty part, which matches anything below "a/b".
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

/// Whether the open file still looks as it did when the copy began: a
/// regular file of `copied` bytes with the same modification time.
bool unchanged_since(int fd, const struct stat& before, int64_t copied) {
  struct stat now;
  return ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_size == copied &&
         now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

}  // namespace

std::string Quarantine::add(const fs::path& path, const Threat& threat) {
  internal::StoreLock lock(mutex, dir);
  load();

  std::error_code ec;
  // A symbolic link is refused even when it points to a regular file.
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return {};
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return {};
  const std::string original_path = path_str(canonical);
  // The record is JSON text: a name that is not UTF-8 could not be stored
  // faithfully, and the file could never be restored to its place.
  if (!is_valid_utf8(original_path)) return {};
  const fs::path store = fs::weakly_canonical(dir, ec);
  if (ec || lies_within(canonical, store)) return {};
  internal::reach(internal::QuarantineStage::AddResolved);

  // From here on the file is reached through descriptors: its folders are
  // opened without following links, so a folder swapped for a link later
  // cannot redirect the copy or the removal to another file.
  const UniqueFd folder = open_folder_nofollow(canonical.parent_path(), false);
  if (!folder.valid()) return {};
  const std::string name = canonical.filename().native();
  struct stat before;
  const UniqueFd source = open_regular_at(folder.get(), name, before);
  if (!source.valid()) return {};

  const std::string id = random_hex(internal::kIdLength / 2);
  const std::string payload = internal::payload_path(dir, id).string();
  const std::string record = internal::record_path(dir, id).string();
  int64_t copied = 0;
  std::string digest;
  struct stat payload_stat;
  if (!internal::xor_copy_file(source.get(), AT_FDCWD, payload, false, copied, digest,
                               payload_stat)) {
    return {};
  }
  internal::reach(internal::QuarantineStage::AddCopied);
  if (!unchanged_since(source.get(), before, copied) ||
      (!threat.sha256.empty() && threat.sha256 != digest)) {
    ::unlink(payload.c_str());
    return {};
  }

  const QuarantineItem item{id,     original_path, threat.name, threat.detail,
                            digest, copied,        now_ms()};
  if (!internal::write_file_atomic(record, internal::item_text(item))) {
    ::unlink(payload.c_str());
    return {};
  }
  items.push_back(item);
  if (!save()) {
    items.pop_back();
    ::unlink(payload.c_str());
    ::unlink(record.c_str());
    return {};
  }
  internal::reach(internal::QuarantineStage::AddBeforeUnlink);

  // Payload, record, index and the files folder are on disk by now, so the
  // original may go. The name must still be the file that was copied.
  if (unchanged_since(source.get(), before, copied) && unlink_if_same(folder.get(), name, before)) {
    return id;
  }

  // The file stays where it is: take the item out again.
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const QuarantineItem& listed) { return listed.id == id; }),
              items.end());
  if (save()) {
    ::unlink(payload.c_str());
    ::unlink(record.c_str());
  } else {
    // The index on disk still lists the item, so its files must stay too.
    items.push_back(item);
  }
  return {};
}

}  // namespace av
