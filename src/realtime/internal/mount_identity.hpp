#pragma once

#include <cstdint>
#include <optional>

namespace av::internal {

/// Whether the file open as `fd` was reached through a mount of this
/// process's mount namespace. Told by the mount's unique id, which the kernel
/// never hands out again while it runs, looked up among this namespace's
/// mounts; nothing when the kernel has no unique mount ids (before Linux 6.8)
/// or refuses the look-up.
std::optional<bool> reached_through_own_mount(int fd);

/// The id of the mount the file open as `fd` was reached through, as
/// "/proc/self/mountinfo" shows it: reused as soon as that mount is gone.
/// Nothing when it cannot be read.
std::optional<uint64_t> reusable_mount_id(int fd);

}  // namespace av::internal
