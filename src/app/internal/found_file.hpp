#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/unique_fd.hpp"
#include "scan/threat.hpp"

// Finding again the file a scan found, for an action asked for later: the
// name may by then lead elsewhere (a folder swapped for a link to another
// user's folder, the file replaced), and the action must take nothing else.
namespace av::internal {

/// The entry a found path leads to now, held through its folder.
struct FoundEntry {
  /// The path with the links in its folders resolved: what the quarantine
  /// walks again without following any link, and records.
  std::filesystem::path path;
  /// The entry's folder, opened once: the removal goes through it.
  UniqueFd folder;
  std::string name;
  /// The entry's status, a link at the end not followed.
  struct stat status {};
  /// The found result that is this file; points into the caller's list.
  const Threat* threat = nullptr;
};

/// How `reach_found_file` ended.
enum class FoundReach {
  /// The entry is one of the files that were found.
  Same,
  /// Nothing stands under the path now, or another file (a link included).
  Other,
  /// The entry could not be looked at; the reason is in the error.
  Failed,
};

/// Reaches the entry `path` leads to now, following links in its folders but
/// not a link at its end, and tells whether it is the file of one of `found`
/// (the results of scans of that path).
FoundReach reach_found_file(const std::string& path, const std::vector<Threat>& found,
                            FoundEntry& entry, std::error_code& error);

}  // namespace av::internal
