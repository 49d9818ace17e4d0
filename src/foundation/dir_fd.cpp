#include "foundation/dir_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace av {
namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

/// Records `code` for the caller and answers false.
bool report(std::error_code* error, int code) {
  if (error) *error = std::error_code(code, std::generic_category());
  return false;
}

/// Records `code` for the caller and answers an invalid descriptor.
UniqueFd failed(std::error_code* error, int code) {
  report(error, code);
  return UniqueFd();
}

/// Answers `fd`, or records errno when it is invalid.
UniqueFd checked(int fd, std::error_code* error) {
  if (fd < 0) return failed(error, errno);
  return UniqueFd(fd);
}

}  // namespace

UniqueFd open_folder_nofollow(const std::filesystem::path& path, bool create,
                              std::error_code* error) {
  if (path.empty()) return failed(error, ENOENT);
  UniqueFd current = checked(::open(path.is_absolute() ? "/" : ".", kFolderFlags), error);
  if (!current.valid()) return current;
  for (const std::filesystem::path& part : path.relative_path()) {
    const std::string& name = part.native();
    // "a//b" and "a/b/" iterate with empty parts; "." stays where it is.
    if (name.empty() || name == ".") continue;
    // ".." would climb out of a folder that was itself swapped in.
    if (name == "..") return failed(error, EINVAL);
    int fd = ::openat(current.get(), name.c_str(), kFolderFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST: someone made it meanwhile; the open below still refuses a link.
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0) {
        if (errno != EEXIST) return failed(error, errno);
      } else {
        // The new folder's name must reach the disk with what is later
        // written into it, or a crash could lose both.
        sync_folder(current.get());
      }
      fd = ::openat(current.get(), name.c_str(), kFolderFlags);
    }
    if (fd < 0) return failed(error, errno);
    current.reset(fd);
  }
  return current;
}

UniqueFd open_regular_at(int dirfd, const std::string& name, struct stat& st,
                         std::error_code* error) {
  UniqueFd fd = checked(
      ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY),
      error);
  if (!fd.valid()) return fd;
  if (::fstat(fd.get(), &st) != 0) return failed(error, errno);
  // A FIFO, socket or device opened without blocking is still no file to copy.
  if (!S_ISREG(st.st_mode)) return failed(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Reads of a regular file then block as usual (some FUSE file systems would
  // otherwise answer EAGAIN).
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return failed(error, errno);
  return fd;
}

UniqueFd create_exclusive_at(int dirfd, const std::string& name, mode_t mode,
                             std::error_code* error) {
  return checked(::openat(dirfd, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode),
                 error);
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool unlink_if_same(int dirfd, const std::string& name, const struct stat& expected,
                    std::error_code* error) {
  struct stat now;
  if (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
    return report(error, errno);
  }
  if (!same_file(now, expected)) return report(error, ESTALE);
  if (::unlinkat(dirfd, name.c_str(), 0) != 0) return report(error, errno);
  return true;
}

bool sync_folder(int dirfd, const char* name) {
  // fsync needs a descriptor opened for reading; an O_PATH one answers EBADF.
  const UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

}  // namespace av
