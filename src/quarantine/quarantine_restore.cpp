#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "foundation/dir_fd.hpp"
#include "foundation/identifiers.hpp"
#include "foundation/paths.hpp"
#include "quarantine/internal/hooks.hpp"
#include "quarantine/internal/restore_messages.hpp"
#include "quarantine/internal/scramble.hpp"
#include "quarantine/internal/store_layout.hpp"
#include "quarantine/internal/store_lock.hpp"
#include "quarantine/quarantine.hpp"

namespace av {
namespace {

namespace fs = std::filesystem;

bool fail(std::string& message, const char* sentence) {
  message = sentence;
  return false;
}

/// Whether nothing, not even a dangling link, stands at `name` in `parent`.
/// The folders on the way are looked at without following links; a missing
/// one means the name is free, a link among them cannot be checked.
bool destination_is_free(const fs::path& parent, const std::string& name) {
  std::error_code ec;
  const UniqueFd folder = open_folder_nofollow(parent, false, &ec);
  if (!folder.valid()) return ec == std::errc::no_such_file_or_directory;
  struct stat st;
  return ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

/// The restore temporary for `name`: the name, ".restore-" and 12 hex digits,
/// or only the latter two when that would be too long a name.
std::string temporary_name(const std::string& name) {
  const std::string suffix = internal::kRestoreInfix + random_hex(6);
  return name.size() + suffix.size() > NAME_MAX ? suffix : name + suffix;
}

/// Places the temporary under `name` without ever replacing a file: a hard
/// link, or on file systems without them (vfat, exfat, some FUSE mounts) a
/// rename that refuses an existing target. `renamed` tells which happened.
bool place_without_replacing(int folder, const std::string& temporary, const std::string& name,
                             bool& renamed) {
  const auto link_at = internal::quarantine_hooks().link_at;
  renamed = false;
  if ((link_at ? link_at : ::linkat)(folder, temporary.c_str(), folder, name.c_str(), 0) == 0) {
    return true;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return false;
  renamed = ::renameat2(folder, temporary.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0;
  return renamed;
}

}  // namespace

bool Quarantine::restore(const std::string& id, std::string& message) {
  message.clear();
  internal::StoreLock lock(mutex, dir);
  load();

  const std::optional<size_t> position = position_of(id);
  if (!position) return fail(message, internal::kRestoreNotFound);
  const QuarantineItem item = items[*position];
  const fs::path target = u8path(item.original_path);
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().native();

  if (!destination_is_free(parent, name)) return fail(message, internal::kRestoreOriginalExists);

  const std::string payload = internal::payload_path(dir, id).string();
  struct stat payload_stat;
  const UniqueFd source = open_regular_at(AT_FDCWD, payload, payload_stat);
  if (!source.valid()) return fail(message, internal::kRestorePayloadMissing);

  // Missing folders are made one at a time, never through a link, and the
  // file is then written, linked and cleaned up through this descriptor.
  const UniqueFd folder = open_folder_nofollow(parent, true);
  if (!folder.valid()) return fail(message, internal::kRestoreFolderFailed);

  const std::string temporary = temporary_name(name);
  std::string digest;
  struct stat written;
  // No more than the item's size is written back: a payload of another size
  // is not the one recorded.
  const internal::CopyEnd copy =
      internal::xor_copy_file(source.get(), static_cast<uint64_t>(item.size), folder.get(),
                              temporary, true, digest, written);
  if (copy == internal::CopyEnd::OtherSize) return fail(message, internal::kRestoreIntegrityFailed);
  if (copy != internal::CopyEnd::Copied) return fail(message, internal::kRestoreCopyFailed);
  if (!item.sha256.empty() && digest != item.sha256) {
    unlink_if_same(folder.get(), temporary, written);
    return fail(message, internal::kRestoreIntegrityFailed);
  }
  internal::reach(internal::QuarantineStage::RestoreBeforeLink);

  bool renamed = false;
  if (!place_without_replacing(folder.get(), temporary, name, renamed)) {
    unlink_if_same(folder.get(), temporary, written);
    return fail(message, internal::kRestoreLinkFailed);
  }
  if (!renamed) unlink_if_same(folder.get(), temporary, written);
  // The restored file's content was synced by the copy; its name must be on
  // disk too before the payload goes.
  sync_folder(folder.get());

  // From here on the file is back whatever happens; a failed step keeps the item.
  const Forget end = forget(*position, true);
  if (end == Forget::Done) return true;
  return fail(message, end == Forget::RecordNotSaved  ? internal::kRestoreRecordKept
                       : end == Forget::IndexNotSaved ? internal::kRestoreIndexKept
                                                      : internal::kRestoreCopyKept);
}

}  // namespace av
