#include "quarantine/internal/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "foundation/dir_fd.hpp"
#include "quarantine/internal/store_layout.hpp"

namespace av::internal {

StoreLock::StoreLock(std::mutex& mutex, const std::filesystem::path& dir) : guard_(mutex) {
  // Read-only: a close after writing would have real-time protection scan
  // the lock at every operation.
  file_ = open_owned_nofollow(dir / kLockName, O_RDONLY | O_CREAT, kLockMode);
  if (!file_.valid()) return;
  // Waits as long as another process's operation runs (a large copy included).
  while (::flock(file_.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      file_.reset();
      return;
    }
  }
}

}  // namespace av::internal
