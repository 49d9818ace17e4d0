#include "quarantine/internal/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace av::internal {

StoreLock::StoreLock(std::mutex& mutex, const std::filesystem::path& dir) : guard_(mutex) {
  folder_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_.valid()) return;
  // Waits as long as another process's operation runs (a large copy included).
  while (::flock(folder_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      folder_.reset();
      return;
    }
  }
}

}  // namespace av::internal
