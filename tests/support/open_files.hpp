#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace av::test {

/// Whether process `pid` has a descriptor open on the file that `file` (a
/// `stat` of it) describes, by device and inode: whatever name the file has
/// by now. False when the process is gone or its descriptors may not be read.
bool holds_open(pid_t pid, const struct stat& file);

}  // namespace av::test
