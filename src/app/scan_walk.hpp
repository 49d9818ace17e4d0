#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

namespace av {

/// How `walk_scan_root` treats one root.
struct ScanWalkOptions {
  /// The user chose the root: a root that is missing, or neither a file nor a
  /// folder, is reported. Otherwise a missing root or one of another kind is
  /// passed over silently (a quick scan's Downloads folder may not exist).
  bool custom = false;
  /// Every root that is no folder is handed to `on_file` as it was opened
  /// (`handle` -1 when it could not be), whatever it is, so that the scanner
  /// reports it in its own words like any file it cannot read (the command
  /// line's report); `custom` then changes nothing.
  bool any_root_to_scan = false;
  /// Visit each folder's entries in byte order of their names (stable reports).
  bool sorted = false;
  /// Folders whose path text begins with this text are not entered (the
  /// quarantine folder, and any sibling whose name merely extends it).
  std::string quarantine_text;
  /// Every folder that may not be read for lack of permission, the root and
  /// those below it, is reported ("Couldn't read folder: " and the system's
  /// message); otherwise such folders are passed over silently.
  bool report_refused_folders = false;
  /// Ends the walk before its next entry when set; may be null.
  const std::atomic<bool>* cancel = nullptr;
};

/// What the walk hands back. Both handlers are required.
struct ScanWalkHandlers {
  /// A regular file to scan (with `any_root_to_scan`, any root that is no
  /// folder): `handle` is an O_PATH descriptor of the very file the walk met or
  /// opened, open while the handler runs (-1 when it vanished meanwhile),
  /// so that nothing found under `file` later is scanned instead. `in_folder`
  /// is false when the root itself is the file.
  std::function<void(const std::filesystem::path& file, int handle, bool in_folder)> on_file;
  /// One error record for the user: the path text and its message.
  std::function<void(const std::string& path, const std::string& message)> on_error;
};

/// Walks one scan root, opened once (a root may be or pass through a link,
/// followed then): its type, its walk and its exclusions are all taken from
/// what was opened, never from a second look at the name, which may lead
/// elsewhere by then. A file is handed over as the very file opened; a folder
/// is walked depth first through descriptors (`walk_folder` from the opened
/// folder), regular files handed over, symbolic links
/// neither followed nor entered (they may lead anywhere, outside the roots
/// too), folders refused for lack of permission skipped (or reported, see
/// `report_refused_folders`), and "/proc", "/sys", "/dev", "/run" and the
/// quarantine folder not entered below the root, judged on the real path of
/// the folder opened (`real_folder_path`; a root folder that no name leads to
/// any more is reported and not read). A folder that vanishes or
/// fails midway is reported and the walk goes on with its siblings; an entry
/// that vanished before it could be looked at is reported.
void walk_scan_root(const std::string& root, const ScanWalkOptions& options,
                    const ScanWalkHandlers& handlers);

/// Whether a folder met below a root must not be entered: "/proc", "/sys",
/// "/dev", "/run" and what lies below them, and every path text that begins
/// with `quarantine_text` (when that is not empty).
bool is_excluded_folder(const std::string& path_text, const std::string& quarantine_text);

}  // namespace av
