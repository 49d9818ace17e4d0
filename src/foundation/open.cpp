/*
 * Passes an address or path as one argument to the desktop opener through spawn_detached, so
 * callers never learn of a failure.
 */
#include "foundation/open.hpp"

#include "foundation/paths.hpp"
#include "foundation/process.hpp"

namespace av {

void open_url(const std::string& url) { spawn_detached({kDesktopOpener, url}); }

void open_path(const std::filesystem::path& path) {
  spawn_detached({kDesktopOpener, path_str(path)});
}

void reveal_path(const std::filesystem::path& path) { open_path(path.parent_path()); }

}  // namespace av
