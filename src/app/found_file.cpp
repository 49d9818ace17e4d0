#include "app/internal/found_file.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "foundation/dir_fd.hpp"
#include "foundation/file_state.hpp"
#include "foundation/paths.hpp"
#include "scan/content_digest.hpp"

namespace av::internal {
namespace {

namespace fs = std::filesystem;

/// Whether `error` says the path no longer leads anywhere: a name missing on
/// the way, or a folder on it that is no folder any more or turned into a
/// link between the resolution and the walk.
bool leads_nowhere(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::too_many_symbolic_link_levels;
}

FoundReach ended(const std::error_code& error) {
  return leads_nowhere(error) ? FoundReach::Other : FoundReach::Failed;
}

}  // namespace

FoundReach reach_regular_file(const std::string& path, FoundEntry& entry, std::error_code& error) {
  const fs::path given = u8path(path);
  entry.name = given.filename().native();
  // A found path names a file; anything else names none.
  if (entry.name.empty() || entry.name == "." || entry.name == "..") return FoundReach::Other;
  // Links in the folders are followed on purpose (a home folder that is a
  // link, a scan root typed through one): what the entry is, not the way to
  // it, decides what is done.
  const fs::path folder = fs::canonical(given.has_parent_path() ? given.parent_path() : ".", error);
  if (error) return ended(error);
  entry.path = folder / entry.name;
  entry.folder = open_folder_nofollow(folder, false, &error);
  if (!entry.folder.valid()) return ended(error);
  struct stat first;
  if (::fstatat(entry.folder.get(), entry.name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
    error = std::error_code(errno, std::generic_category());
    return ended(error);
  }
  if (!S_ISREG(first.st_mode)) return FoundReach::Other;
  entry.file = open_regular_at(entry.folder.get(), entry.name, entry.status, &error);
  if (!entry.file.valid()) {
    // Swapped for a link or something else since it was looked at.
    return error == std::errc::too_many_symbolic_link_levels ? FoundReach::Other : ended(error);
  }
  return same_file(first, entry.status) ? FoundReach::Reached : FoundReach::Other;
}

const Threat* found_result_of(const FoundEntry& entry, const std::vector<Threat>& found) {
  const FileState now = FileState::of(entry.status);
  const auto same_inode = [&](const Threat& threat) {
    // A result without a digest cannot vouch for any content; one of another
    // size is other content, which is not read (the file may have grown to
    // any size since).
    return threat.file && !threat.sha256.empty() && threat.file->device == now.device &&
           threat.file->inode == now.inode && threat.file->size == now.size;
  };
  // The inode alone could be a newer file, a root's too, that was given the
  // number of the found one after it was removed: the content tells them apart.
  if (std::none_of(found.begin(), found.end(), same_inode)) return nullptr;
  // No further than the found size: a file its owner keeps growing does not
  // keep the read going. Its times are not asked: bytes that match a found
  // digest are the found content, and its owner may move them at will.
  const std::string digest = content_digest(entry.file.get(), now.size);
  if (digest.empty()) return nullptr;
  for (const Threat& threat : found) {
    if (same_inode(threat) && threat.sha256 == digest) return &threat;
  }
  return nullptr;
}

}  // namespace av::internal
