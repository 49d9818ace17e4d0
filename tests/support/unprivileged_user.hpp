#pragma once

// The unprivileged user that tests run as when they run as root: its id, the
// command prefix that switches to it, and handing it a folder tree.

#include <filesystem>
#include <string>
#include <vector>

namespace av::test {

/// User and group id of the unprivileged runs ("nobody").
inline constexpr int kUnprivilegedId = 65534;
/// User and group id of a second unprivileged user, whose data
/// `kUnprivilegedId` acts against; setpriv needs no name for it.
inline constexpr int kOtherUserId = 1001;

/// `argv` run as user and group `id` without supplementary groups through
/// setpriv when this process is root; as any other user, `argv` itself (the
/// child already runs unprivileged).
std::vector<std::string> as_uid(int id, std::vector<std::string> argv);

/// `as_uid` with `kUnprivilegedId`.
std::vector<std::string> as_unprivileged(std::vector<std::string> argv);

/// `env` ("NAME=value" each) for a child that runs as `kUnprivilegedId`: when
/// this process is root, a suppressions file that TSAN_OPTIONS names is
/// replaced by a copy any user may read, since the checkout holding the
/// original may be private (a root's home folder of mode 0700).
std::vector<std::string> environment_for_unprivileged(std::vector<std::string> env);

/// Gives `path` and everything below it (links themselves, never their
/// targets) to `kUnprivilegedId` when this process is root, so that an
/// unprivileged child can use it. True when every entry was handed over, or
/// when not root (nothing to hand over).
bool give_to_unprivileged(const std::filesystem::path& path);

}  // namespace av::test
