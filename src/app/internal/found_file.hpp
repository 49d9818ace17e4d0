#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/unique_fd.hpp"
#include "scan/threat.hpp"

// Reaching again the file that a path named when a scan was shown, for an
// action asked for later: the name may by then lead elsewhere (a folder
// swapped for a link to another user's folder, the file replaced, a link put
// in its place), and the action must take nothing else.
namespace av::internal {

/// The regular file a path leads to now, held through its folder and open.
struct FoundEntry {
  /// The path with the links in its folders resolved: what the quarantine
  /// walks again without following any link, and records.
  std::filesystem::path path;
  /// The entry's folder, opened once: the removal goes through it.
  UniqueFd folder;
  std::string name;
  /// The entry opened for reading.
  UniqueFd file;
  /// Its status, taken through `file`.
  struct stat status {};
};

/// How `reach_regular_file` ended.
enum class FoundReach {
  /// The entry is a regular file, open in the `FoundEntry`.
  Reached,
  /// Nothing stands under the path now, or no regular file (a link included).
  Other,
  /// The entry could not be looked at or opened; the reason is in the error.
  Failed,
};

/// Reaches the entry `path` leads to now, following links in its folders but
/// not a link at its end, and opens it when it is a regular file (nothing
/// else is ever opened: a device could act on being opened).
FoundReach reach_regular_file(const std::string& path, FoundEntry& entry, std::error_code& error);

/// The one of `found` (results of scans of the entry's path) that was read
/// from the file open in `entry`: the same device and inode, and the content
/// it was found with (its SHA-256), whatever its mode or times now. Reads the
/// file whole; null when none is, or when the file changed during the read.
const Threat* found_result_of(const FoundEntry& entry, const std::vector<Threat>& found);

}  // namespace av::internal
