#include "foundation/private_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace av {

bool make_private_folders(const std::filesystem::path& path) {
  if (path.empty()) return false;
  struct stat st;
  // Only what is missing is made: a mkdir of every ancestor would touch
  // folders such as automount points that are not ours.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path folder = path;
       !folder.empty() && ::stat(folder.c_str(), &st) != 0 && errno == ENOENT;) {
    missing.push_back(folder);
    std::filesystem::path parent = folder.parent_path();
    if (parent == folder) break;
    folder = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST: made meanwhile by another process, which chose its mode.
    if (::mkdir(it->c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) return false;
  }
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace av
