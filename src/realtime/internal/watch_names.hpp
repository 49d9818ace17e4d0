#pragma once

#include <string_view>

namespace av::internal {

/// Folder names that the inotify set-up neither watches nor enters: caches,
/// package trees and repositories, which change often and hold no downloads.
inline bool is_unwatched_name(std::string_view name) {
  return name == ".cache" || name == "node_modules" || name == ".git";
}

}  // namespace av::internal
