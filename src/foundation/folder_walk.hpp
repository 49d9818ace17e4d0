#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

namespace av {

/// One entry met by `walk_folder`.
struct WalkEntry {
  /// The root as given, joined with the names below it.
  std::filesystem::path path;
  /// The entry's name in its folder.
  std::string name;
  /// The folder that holds the entry, open while the handler runs: whatever
  /// `path` leads to by then, the entry is opened through it (`openat` with
  /// O_NOFOLLOW), never by its path.
  int folder = -1;
  /// The entry's own type: a symbolic link is `file_type::symlink`, never what
  /// it points to. `file_type::none` when `type_error` is set (the entry
  /// vanished after the listing).
  std::filesystem::file_type type = std::filesystem::file_type::none;
  /// Its status (not following a link); valid unless `type_error` is set.
  struct stat status {};
  std::error_code type_error;
};

/// What the walk does after an entry.
enum class WalkAction {
  /// Go on with the next entry; a folder is not entered.
  Skip,
  /// Enter the entry after it (only a folder, which is never a link).
  Enter,
  /// End the whole walk now.
  Stop,
};

/// Folders a walk keeps open at once. Below this many levels only the folder
/// being read stays open; a deeper folder is read whole as it is entered, and
/// opened again from the deepest open one (never through a link) when the
/// walk comes back to it, so that a deep tree cannot take the descriptors the
/// rest of the process needs.
inline constexpr size_t kMaxOpenFolders = 64;

/// Options of one walk.
struct WalkOptions {
  /// Each folder's entries are read whole and visited in byte order of their
  /// names, so that reports are stable; otherwise in the file system's order,
  /// one entry at a time.
  bool sorted = false;
};

/// The caller's side of a walk. Every handler is optional.
struct WalkHandlers {
  /// Called for every entry below the root, depth first, a folder's entry
  /// before its content.
  std::function<WalkAction(const WalkEntry&)> on_entry;
  /// The root folder could not be opened (refused permission excepted).
  std::function<void(const std::filesystem::path& root, const std::error_code&)> on_root_error;
  /// Reading went wrong below the root: a folder that could not be entered (the
  /// path is the folder), or a listing that failed midway (the path is the
  /// entry handled last). The walk goes on with the siblings.
  std::function<void(const std::filesystem::path& last, const std::error_code&)> on_advance_error;
  /// A folder, the root or one below it, whose opening was refused for lack
  /// of permission; without this handler such folders are passed over silently.
  std::function<void(const std::filesystem::path& folder, const std::error_code&)> on_refused;
};

/// Walks the folder `root` through descriptors, with an explicit stack of
/// folders (at most `kMaxOpenFolders` of them open at once, plus the one being
/// read). The root, as given, may be or pass through a symbolic link: it is
/// resolved once, when it is opened. Below it every folder is opened through
/// its parent's descriptor without following a link, so a walk reads nothing
/// outside its root, even when a folder on the way is swapped for a link
/// meanwhile: links are never entered. A folder whose opening is refused for
/// lack of permission is skipped, a folder whose path would be PATH_MAX bytes
/// or longer is not entered (ENAMETOOLONG), and a folder that vanishes or
/// fails midway ends only its own part of the walk.
void walk_folder(const std::filesystem::path& root, const WalkHandlers& handlers,
                 const WalkOptions& options = {});

/// Walks like the other the folder that `root` refers to (any descriptor of
/// it, an O_PATH one included, which stays the caller's), listed through that
/// very descriptor: nothing is looked up by name, so a root reached through a
/// name that leads elsewhere by now is still the folder walked. `root_path`
/// is only the text the entries' paths are built from (and the errors of the
/// root are reported with).
void walk_folder(int root, const std::filesystem::path& root_path, const WalkHandlers& handlers,
                 const WalkOptions& options = {});

}  // namespace av
