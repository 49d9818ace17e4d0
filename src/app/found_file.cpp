#include "app/internal/found_file.hpp"

#include <fcntl.h>

#include <cerrno>

#include "foundation/dir_fd.hpp"
#include "foundation/paths.hpp"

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

/// Whether `st` is the file `threat` was read from. The inode number alone
/// could match a newer file, a root's too, that was given the number of the
/// found file after it was removed; the inode change time tells them apart.
bool is_file_of(const struct stat& st, const Threat& threat) {
  if (!threat.file) return false;
  const FileState now = FileState::of(st);
  return now.device == threat.file->device && now.inode == threat.file->inode &&
         now.ctime == threat.file->ctime;
}

}  // namespace

FoundReach reach_found_file(const std::string& path, const std::vector<Threat>& found,
                            FoundEntry& entry, std::error_code& error) {
  const fs::path given = u8path(path);
  entry.name = given.filename().native();
  // A found path names a file; anything else names none of them.
  if (entry.name.empty() || entry.name == "." || entry.name == "..") return FoundReach::Other;
  // Links in the folders are followed on purpose (a home folder that is a
  // link, a scan root typed through one): the identity below, not the way,
  // decides whether the entry is the found file.
  const fs::path folder = fs::canonical(given.has_parent_path() ? given.parent_path() : ".", error);
  if (error) return ended(error);
  entry.path = folder / entry.name;
  entry.folder = open_folder_nofollow(folder, false, &error);
  if (!entry.folder.valid()) return ended(error);
  if (::fstatat(entry.folder.get(), entry.name.c_str(), &entry.status, AT_SYMLINK_NOFOLLOW) != 0) {
    error = std::error_code(errno, std::generic_category());
    return ended(error);
  }
  for (const Threat& threat : found) {
    if (is_file_of(entry.status, threat)) {
      entry.threat = &threat;
      return FoundReach::Same;
    }
  }
  return FoundReach::Other;
}

}  // namespace av::internal
