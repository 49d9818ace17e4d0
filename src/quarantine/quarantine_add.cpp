#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/dir_fd.hpp"
#include "foundation/identifiers.hpp"
#include "foundation/paths.hpp"
#include "quarantine/internal/add_messages.hpp"
#include "quarantine/internal/hooks.hpp"
#include "quarantine/internal/scramble.hpp"
#include "quarantine/internal/store_layout.hpp"
#include "quarantine/internal/store_lock.hpp"
#include "quarantine/quarantine.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;

/// Hands `sentence` (and the text of `error`, when set) to the caller's
/// optional reason and answers the empty id of a failed add.
std::string refused(std::string* reason, const char* sentence, const std::error_code& error = {}) {
  if (reason) *reason = error ? sentence + error.message() : std::string(sentence);
  return {};
}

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

/// Whether `path` is absolute and names an entry without "." or ".."
/// components, so that its text alone says where the file is.
bool is_plain_absolute(const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename()) return false;
  return std::none_of(path.begin(), path.end(),
                      [](const fs::path& part) { return part == "." || part == ".."; });
}

/// Whether the open file still holds `size` bytes. Its times are not asked:
/// its owner may move them at will without changing a byte.
bool still_of_size(int fd, int64_t size) {
  struct stat now;
  return ::fstat(fd, &now) == 0 && S_ISREG(now.st_mode) && now.st_size == size;
}

/// The size the file was found with: that of the file the scan read, else
/// the one the caller found.
uint64_t found_size(const Threat& threat, const FileState& expected) {
  return threat.file ? threat.file->size : expected.size;
}

}  // namespace

std::string Quarantine::add(const fs::path& path, const Threat& threat, std::string* reason,
                            const std::atomic<bool>* cancel) {
  internal::StoreLock lock(mutex, dir);
  internal::reach(internal::QuarantineStage::AddAsked);
  // Only the file a scan read, with the content it read, may be taken: a
  // result that names none could stand for whatever the path leads to now.
  if (!threat.file || threat.sha256.empty()) return refused(reason, internal::kAddNotTheFoundFile);

  std::error_code ec;
  // A symbolic link is refused even when it points to a regular file.
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec) return refused(reason, internal::kAddCannotInspect, ec);
  if (!fs::is_regular_file(status)) return refused(reason, internal::kAddNotRegular);
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return refused(reason, internal::kAddCannotInspect, ec);
  return add_at(canonical, threat, *threat.file, reason, cancel);
}

std::string Quarantine::add_found(const fs::path& path, const Threat& threat,
                                  const FileState& expected, std::string* reason,
                                  const std::atomic<bool>* cancel) {
  internal::StoreLock lock(mutex, dir);
  internal::reach(internal::QuarantineStage::AddAsked);
  // The caller found the file under this very path: nothing is resolved, so
  // a folder on the way that was swapped for a link is refused below, not
  // followed to another file.
  if (!is_plain_absolute(path)) return refused(reason, internal::kAddNotNormal);
  return add_at(path, threat, expected, reason, cancel);
}

std::string Quarantine::add_at(const fs::path& path, const Threat& threat,
                               const FileState& expected, std::string* reason,
                               const std::atomic<bool>* cancel) {
  std::error_code ec;
  const fs::path store = fs::weakly_canonical(dir, ec);
  if (ec) return refused(reason, internal::kAddCannotInspect, ec);
  if (lies_within(path, store)) return refused(reason, internal::kAddInStore);
  internal::reach(internal::QuarantineStage::AddResolved);

  // From here on the file is reached through descriptors: its folders are
  // opened without following links, so a folder swapped for a link later
  // cannot redirect the copy or the removal to another file.
  const UniqueFd folder = open_folder_nofollow(path.parent_path(), false, &ec);
  if (!folder.valid()) return refused(reason, internal::kAddThroughLink, ec);
  const std::string name = path.filename().native();
  struct stat before;
  const UniqueFd source = open_regular_at(folder.get(), name, before, &ec);
  if (!source.valid()) return refused(reason, internal::kAddCannotOpen, ec);
  if (static_cast<uint64_t>(before.st_dev) != expected.device ||
      static_cast<uint64_t>(before.st_ino) != expected.inode) {
    return refused(reason, internal::kAddNotTheFoundFile);
  }

  // Another size is other content, and the file may have been grown to any
  // size since: it is not read.
  if (found_size(threat, expected) != static_cast<uint64_t>(before.st_size)) {
    return refused(reason, internal::kAddOtherSize);
  }
  internal::reach(internal::QuarantineStage::AddOpened);

  const std::string id = random_hex(internal::kIdLength / 2);
  const std::string payload = internal::payload_path(dir, id).string();
  const std::string record = internal::record_path(dir, id).string();
  const int64_t size = before.st_size;
  std::string digest;
  struct stat payload_stat;
  const internal::CopyEnd copy = internal::xor_copy_file(
      source.get(), static_cast<uint64_t>(size), AT_FDCWD, payload, false, digest, payload_stat,
      cancel);
  if (copy == internal::CopyEnd::OtherSize) return refused(reason, internal::kAddChanged);
  if (copy == internal::CopyEnd::Cancelled) return refused(reason, internal::kAddCancelled);
  if (copy != internal::CopyEnd::Copied) return refused(reason, internal::kAddCopyFailed);
  internal::reach(internal::QuarantineStage::AddCopied);
  const bool unchanged = still_of_size(source.get(), size);
  if (!unchanged || (!threat.sha256.empty() && threat.sha256 != digest)) {
    ::unlink(payload.c_str());
    return refused(reason, unchanged ? internal::kAddOtherContent : internal::kAddChanged);
  }

  // The path's bytes as they are: the item keeps a name that is not UTF-8
  // losslessly (see `QuarantineItem::to_json`).
  const QuarantineItem item{id,     path_str(path), threat.name, threat.detail,
                            digest, size,           now_ms()};
  if (!internal::write_file_atomic(record, internal::item_text(item))) {
    ::unlink(payload.c_str());
    return refused(reason, internal::kAddRecordFailed);
  }
  internal::reach(internal::QuarantineStage::AddBeforeUnlink);

  // Payload and record are on disk, and so are their names in the files
  // folder: from here on every load lists the item, so the original may go.
  // The name must still be the file that was copied; a rewrite from now on
  // can't be told from one just after the removal.
  if (!still_of_size(source.get(), size)) {
    refused(reason, internal::kAddChanged);
  } else if (unlink_if_same(folder.get(), name, before, &ec)) {
    note_added();
    return id;
  } else if (ec.value() == ESTALE) {
    refused(reason, internal::kAddChanged);  // another file now stands under the name
  } else {
    refused(reason, internal::kAddCannotRemove, ec);
  }

  // The file stays where it is; no index lists the item yet, so its files
  // go. The payload first: a record without one is never listed.
  ::unlink(payload.c_str());
  ::unlink(record.c_str());
  return {};
}

}  // namespace av
