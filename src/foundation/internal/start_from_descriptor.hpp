#pragma once

#include <sys/types.h>

namespace av::internal {

/// Starts the file that `program` refers to (an O_PATH or readable
/// descriptor, close-on-exec) in a child process, with `args` (null-ended) as
/// its arguments and this process's environment: standard output on
/// `stdout_fd` (/dev/null when -1), standard input and error on /dev/null,
/// SIGPIPE at its default and no signal blocked. No name is looked up, so
/// what runs is the file the descriptor was opened on, whatever has been
/// renamed since. Answers the child's pid, or -1 when the program could not
/// be started (no child is left to reap then).
pid_t start_from_descriptor(int program, char* const args[], int stdout_fd);

}  // namespace av::internal
