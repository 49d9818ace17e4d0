/*
 * Keeps shared locks in a child process while the test goes on. The child walks the tree, locks
 * what it can, signals ready_ and then blocks on stop_. Its list of locked paths comes back as the
 * child's report once it is told to stop.
 */
#include "support/lock_holder.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <system_error>
#include <vector>

#include "foundation/unique_fd.hpp"

namespace av::test {

namespace fs = std::filesystem;

LockHolder::LockHolder(const fs::path& top)
    : child_(
          [=, this] {
            std::vector<UniqueFd> held;
            std::string names;
            const auto hold = [&](const fs::path& path) {
              UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
              // A path that cannot be opened or locked at once is left out of the names.
              if (!fd.valid() || ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) return;
              names += path.string() + "\n";
              // The lock lasts as long as this descriptor stays open.
              held.push_back(std::move(fd));
            };
            hold(top);
            std::error_code ec;
            for (fs::recursive_directory_iterator it(
                     top, fs::directory_options::skip_permission_denied, ec);
                 !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
              hold(it->path());
            }
            ready_.send();
            stop_.receive();
            return names;
          },
          /*unprivileged=*/true) {
  ready_.receive();
}

// The child must be told to stop before child_ is destroyed, because that destructor waits for it.
LockHolder::~LockHolder() { stop_.send(); }

std::string LockHolder::release() {
  stop_.send();
  return child_.wait();
}

}  // namespace av::test
