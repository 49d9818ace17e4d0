#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace av::internal {

/// One field of a mount-table line with the kernel's octal escapes ("\040"
/// space, "\011" tab, "\012" line feed, "\134" backslash) decoded; other
/// backslashes are kept as they are.
std::string decode_mount_field(std::string_view field);

/// The mount points to mark for execution and write events, from the text of a
/// mount table ("/proc/self/mounts"): local disk file systems, and tmpfs only
/// at "/tmp", "/dev/shm" and "/var/tmp"; none under "/snap/", "/proc" or
/// "/sys"; each once, in table order. "/" alone when none qualifies.
std::vector<std::string> select_mount_points(std::string_view mount_table);

}  // namespace av::internal
