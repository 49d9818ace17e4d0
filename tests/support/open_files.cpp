#include "support/open_files.hpp"

#include <filesystem>
#include <string>
#include <system_error>

namespace av::test {

bool holds_open(pid_t pid, const struct stat& file) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Descriptors come and go while the folder is listed: any error is "not now".
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat opened;
    // stat follows the descriptor's link to the open file itself.
    if (::stat(it->path().c_str(), &opened) == 0 && opened.st_dev == file.st_dev &&
        opened.st_ino == file.st_ino) {
      return true;
    }
  }
  return false;
}

}  // namespace av::test
