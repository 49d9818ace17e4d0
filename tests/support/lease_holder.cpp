#include "support/lease_holder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "foundation/unique_fd.hpp"

namespace av::test {

namespace fs = std::filesystem;

namespace {

constexpr char kHeld = '.';
constexpr char kRefused = '!';

/// Closes this process's descriptors of `file`, which a fork inherited from a
/// parent that had it open (a scanner of the parent reading it): while any is
/// open, the kernel refuses a write lease on it.
void close_inherited(const fs::path& file) {
  struct stat target;
  if (::stat(file.c_str(), &target) != 0) return;
  std::vector<int> found;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const int fd = std::atoi(it->path().filename().c_str());
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
      found.push_back(fd);
    }
  }
  for (const int fd : found) ::close(fd);
}

/// Takes a write lease on `fd`. A scanner that has the file open for a moment
/// (real time reading it just after it was written) makes the kernel refuse
/// it with EAGAIN: asked again for up to 5 s.
bool take_write_lease(int fd) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
    if (errno != EAGAIN || std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

LeaseHolder::LeaseHolder(const std::vector<fs::path>& files)
    : child_(
          [=, this] {
            // Gone with whoever holds this object, however it ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The kernel asks a holder to give its lease up with SIGIO, whose
            // default action would end this process.
            ::signal(SIGIO, SIG_IGN);
            std::vector<UniqueFd> held;
            for (const fs::path& file : files) {
              // A write lease needs the holder's descriptor to be the file's
              // only one; a read-only one suffices.
              close_inherited(file);
              UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
              if (!fd.valid() || !take_write_lease(fd.get())) {
                const std::string reason = file.string() + ": " + std::strerror(errno);
                ready_.send(kRefused);
                return reason;
              }
              held.push_back(std::move(fd));
            }
            ready_.send(kHeld);
            stop_.receive();
            return std::string();
          },
          /*unprivileged=*/true) {
  if (ready_.receive() != kHeld) {
    error_ = child_.wait();
    if (error_.empty()) error_ = "the lease holder ended before it held its leases";
  }
}

LeaseHolder::~LeaseHolder() { stop_.send(); }

}  // namespace av::test
