#pragma once

// Work on files through folder descriptors, for code that runs with more
// rights than the owners of the folders it touches: a name looked up twice can
// change in between (a folder swapped for a symbolic link), a descriptor cannot.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "foundation/unique_fd.hpp"

namespace av {

/// Opens the folder `path` one component at a time without following any
/// symbolic link: a link anywhere on the way fails (ENOTDIR or ELOOP), and so
/// does a ".." component (EINVAL). A relative path starts at the working
/// folder. With `create`, missing folders are made one at a time (mode 0777
/// less the file-creation mask), each new name synced to disk. The answer is
/// an O_PATH descriptor: the folder argument of the *at calls, not for
/// reading; invalid on failure.
UniqueFd open_folder_nofollow(const std::filesystem::path& path, bool create,
                              std::error_code* error = nullptr);

/// Opens for listing the folder `relative` below the folder `anchor` without
/// following a symbolic link anywhere on the way (a link fails with ELOOP or
/// ENOTDIR, a ".." component with EINVAL), however long `relative` is. For a
/// walk that has closed the folders between `anchor` and `relative` to keep
/// its descriptors bounded. Invalid on failure.
UniqueFd open_folder_beneath(int anchor, const std::filesystem::path& relative,
                             std::error_code* error = nullptr);

/// An O_PATH descriptor of the entry `name` of the folder `dirfd` itself (a
/// symbolic link is not followed): nothing is opened for reading, so no device
/// acts and no FIFO blocks. Invalid on failure.
UniqueFd open_handle_at(int dirfd, const std::string& name, std::error_code* error = nullptr);

/// Opens `name` in the folder `dirfd` for reading, never through a symbolic
/// link and without waiting (for a FIFO's writer, or for the end of a lease
/// that another process holds on the file: EWOULDBLOCK), and only when it is
/// a regular file; `st` receives its status. Invalid on failure.
UniqueFd open_regular_at(int dirfd, const std::string& name, struct stat& st,
                         std::error_code* error = nullptr);

/// Opens the regular file `path` for reading like `open_regular_at`, without
/// following a symbolic link in any component: a link anywhere on the way
/// fails (ELOOP or ENOTDIR), and so does a ".." component (EINVAL). For a
/// service that opens, with more rights than its users, a path it was told
/// about earlier: whatever now stands under that name, it never reaches a
/// file outside the folders the path names.
UniqueFd open_regular_nofollow(const std::filesystem::path& path, struct stat& st,
                               std::error_code* error = nullptr);

/// Lets the reads of `fd`, a regular file opened with O_NONBLOCK so that the
/// open could not wait, block again as usual (some FUSE file systems would
/// otherwise answer EAGAIN). False when its flags cannot be changed.
bool block_reads_again(int fd);

/// Creates `name` in the folder `dirfd` for writing; fails when anything,
/// a dangling link included, has that name. `mode` is less the creation mask.
UniqueFd create_exclusive_at(int dirfd, const std::string& name, mode_t mode,
                             std::error_code* error = nullptr);

/// Opens `path` with `flags` (O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC and O_NOCTTY
/// added: never through a symbolic link at its end, never waiting for a FIFO's
/// writer), and keeps it only when it is the effective user's own folder (with
/// O_DIRECTORY in `flags`) or regular file of a single name, set to `mode`
/// when it has another; O_CREAT makes a missing file with `mode`. Invalid
/// otherwise. For entries that no other user may open, such as a lock that
/// nobody else may hold.
UniqueFd open_owned_nofollow(const std::filesystem::path& path, int flags, mode_t mode);

/// Whether two status records describe the same file (device and inode).
bool same_file(const struct stat& a, const struct stat& b);

/// An absolute path, through no symbolic link and with no "." or "..", that
/// leads now to the very folder `folder` refers to (same device and inode):
/// the kernel's name for it (/proc/self/fd), or else, in a process without
/// /proc, `name` resolved. For judging a folder that was opened by a name
/// whoever may change: the name itself may lead elsewhere by now. Empty when
/// neither leads there (the folder was removed, or `name` leads elsewhere:
/// ESTALE).
std::filesystem::path real_folder_path(int folder, const std::filesystem::path& name,
                                       std::error_code* error = nullptr);

/// Removes `name` from the folder `dirfd` only while it still names the file
/// described by `expected`, so that a file swapped in under the name survives.
bool unlink_if_same(int dirfd, const std::string& name, const struct stat& expected,
                    std::error_code* error = nullptr);

/// Writes the folder `name` (relative to `dirfd`, which may be AT_FDCWD or an
/// O_PATH descriptor; "." is `dirfd` itself) to disk, so that names created,
/// renamed or removed in it survive a crash. False when that cannot be done.
bool sync_folder(int dirfd, const char* name = ".");

}  // namespace av
