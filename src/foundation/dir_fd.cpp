#include "foundation/dir_fd.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "foundation/internal/open_nofollow.hpp"

namespace av {
namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
/// A folder opened to be listed, never through a link at the end.
constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
/// How regular files are opened: never through a link at the end, and without
/// waiting for a FIFO's writer or for a lease another user holds on the file
/// (each open would wait the kernel's lease-break time, 45 s by default).
constexpr int kRegularFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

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

/// Keeps the just opened `fd` only when it is a regular file, with its status
/// in `st`, and lets its reads block again.
UniqueFd regular_only(UniqueFd fd, struct stat& st, std::error_code* error) {
  if (!fd.valid()) return fd;
  if (::fstat(fd.get(), &st) != 0) return failed(error, errno);
  // A FIFO, socket or device opened without blocking is still no file to copy.
  if (!S_ISREG(st.st_mode)) return failed(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (!block_reads_again(fd.get())) return failed(error, errno);
  return fd;
}

bool has_dot_dot(const std::filesystem::path& path) {
  for (const std::filesystem::path& part : path) {
    if (part == "..") return true;
  }
  return false;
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

UniqueFd open_folder_beneath(int anchor, const std::filesystem::path& relative,
                             std::error_code* error) {
  if (relative.empty() || relative.is_absolute() || has_dot_dot(relative)) {
    return failed(error, EINVAL);
  }
  struct open_how how {};
  how.flags = kListFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  const long fd = ::syscall(SYS_openat2, anchor, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // Without openat2 (see open_regular_nofollow), or for a path longer than
  // the kernel takes in one call, one component at a time does the same.
  if (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != ENAMETOOLONG) {
    return failed(error, errno);
  }
  std::vector<std::string> names;
  for (const std::filesystem::path& part : relative) {
    if (!part.empty() && part != ".") names.push_back(part.native());
  }
  if (names.empty()) return failed(error, EINVAL);
  UniqueFd current;
  for (size_t i = 0; i < names.size(); ++i) {
    const int at = current.valid() ? current.get() : anchor;
    const int flags = i + 1 == names.size() ? kListFlags : kFolderFlags;
    UniqueFd next = checked(::openat(at, names[i].c_str(), flags), error);
    if (!next.valid()) return next;
    current = std::move(next);
  }
  return current;
}

UniqueFd open_handle_at(int dirfd, const std::string& name, std::error_code* error) {
  return checked(::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC), error);
}

UniqueFd open_regular_at(int dirfd, const std::string& name, struct stat& st,
                         std::error_code* error) {
  return regular_only(checked(::openat(dirfd, name.c_str(), kRegularFlags), error), st, error);
}

UniqueFd open_regular_nofollow(const std::filesystem::path& path, struct stat& st,
                               std::error_code* error) {
  // The kernel resolves ".." beneath no link, but through a folder that may
  // have been moved; the fallback refuses it, so both refuse it.
  if (has_dot_dot(path)) return failed(error, EINVAL);
  struct open_how how {};
  how.flags = kRegularFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) return regular_only(UniqueFd(static_cast<int>(fd)), st, error);
  // Kernels before 5.6 have no openat2, and some sandboxes refuse calls they
  // do not know with EPERM: then the slower walk does the same.
  if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
    return internal::open_regular_by_components(path, st, error);
  }
  return failed(error, errno);
}

namespace internal {

UniqueFd open_regular_by_components(const std::filesystem::path& path, struct stat& st,
                                    std::error_code* error) {
  const std::string name = path.filename().native();
  // "a/" names a folder, ".." climbs out of one.
  if (name.empty() || name == "." || name == "..") return failed(error, EINVAL);
  const UniqueFd folder = open_folder_nofollow(path.parent_path().empty() ? "." : path.parent_path(),
                                               false, error);
  if (!folder.valid()) return UniqueFd();
  return open_regular_at(folder.get(), name, st, error);
}

}  // namespace internal

bool block_reads_again(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

UniqueFd create_exclusive_at(int dirfd, const std::string& name, mode_t mode,
                             std::error_code* error) {
  return checked(::openat(dirfd, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode),
                 error);
}

UniqueFd open_owned_nofollow(const std::filesystem::path& path, int flags, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return UniqueFd();
  const bool folder = (flags & O_DIRECTORY) != 0;
  // Another user's entry, or a FIFO or device planted under the name, is not
  // ours to change or to rely on.
  if (st.st_uid != ::geteuid() || !(folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
    return UniqueFd();
  // A second name may be another file of the same owner linked in (root's
  // /etc/shadow, for root), whose mode is not ours to change.
  if (!folder && st.st_nlink != 1) return UniqueFd();
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return UniqueFd();
  return fd;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::filesystem::path real_folder_path(int folder, const std::filesystem::path& name,
                                       std::error_code* error) {
  struct stat opened;
  if (::fstat(folder, &opened) != 0) {
    report(error, errno);
    return {};
  }
  // A name is taken only when it leads, through real folders alone, to the
  // folder itself: the kernel's name of a removed one ends in " (deleted)".
  const auto leads_there = [&](const std::filesystem::path& candidate) {
    if (!candidate.is_absolute()) return false;
    const UniqueFd now = open_folder_nofollow(candidate, false);
    struct stat st;
    return now.valid() && ::fstat(now.get(), &st) == 0 && same_file(st, opened);
  };
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  std::string text(PATH_MAX, '\0');
  const ssize_t length = ::readlink(link.c_str(), text.data(), text.size());
  if (length > 0 && static_cast<size_t>(length) < text.size()) {
    text.resize(static_cast<size_t>(length));
    if (leads_there(text)) return text;
  }
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(name, ec);
  if (ec) {
    report(error, ec.value());
    return {};
  }
  if (!leads_there(resolved)) {
    report(error, ESTALE);
    return {};
  }
  return resolved;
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
