#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <system_error>

namespace av {

/// One entry met by `walk_folder`.
struct WalkEntry {
  std::filesystem::path path;
  /// The entry's type with symbolic links followed; `file_type::none` when
  /// `type_error` is set (a dangling link, a vanished entry).
  std::filesystem::file_type type = std::filesystem::file_type::none;
  bool is_symlink = false;
  std::error_code type_error;
};

/// What the walk does after an entry.
enum class WalkAction {
  /// Go on with the next entry; a folder is not entered.
  Skip,
  /// Enter the entry after it (only a folder that is not a symbolic link).
  Enter,
  /// End the whole walk now.
  Stop,
};

/// Folders a walk keeps open at once. A folder this many levels or more below
/// the root is read whole as it is entered and closed again, so that a deep
/// tree cannot take the descriptors the rest of the process needs.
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
};

/// Walks the folder `root` with an explicit stack of folders (at most
/// `kMaxOpenFolders` of them open): a folder whose opening is refused for lack
/// of permission is skipped without a report, symbolic links to folders are
/// never entered, and a folder that vanishes or fails midway ends only its own
/// part of the walk.
void walk_folder(const std::filesystem::path& root, const WalkHandlers& handlers,
                 const WalkOptions& options = {});

}  // namespace av
