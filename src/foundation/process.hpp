#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace av {

/// Answer of `run_process` when the program was not started or was ended by a signal.
inline constexpr int kProcessFailed = -1;
/// Answer of `run_process` when the cancellation flag ended the program.
inline constexpr int kProcessCancelled = -2;

/// Most standard output `run_process` keeps; the rest is read and dropped, so
/// a child that writes without end neither blocks nor fills our memory.
inline constexpr size_t kMaxCapturedBytes = 16 * 1024 * 1024;

/// Runs `argv` (the program is looked up through PATH unless it holds a slash)
/// with standard input and standard error on /dev/null, and waits for it.
/// Standard output is captured into `output` when it is not null (appended,
/// at most `kMaxCapturedBytes` of it), otherwise discarded. When `cancel`
/// becomes true the program is sent SIGTERM once and then awaited. Answers
/// the exit status 0 to 255, `kProcessFailed` or `kProcessCancelled`.
int run_process(const std::vector<std::string>& argv, std::string* output,
                const std::atomic<bool>* cancel);

/// Runs like `run_process`, but starts the file that the descriptor `program`
/// refers to (opened with O_PATH or for reading) instead of looking a name
/// up: `argv[0]` is only the name the program is given. What runs is the file
/// that was opened and checked, whatever a name leads to by now. A script
/// (#!) reaches its interpreter as /dev/fd/N, so it needs /proc. An invalid
/// descriptor answers `kProcessFailed`.
int run_opened_program(int program, const std::vector<std::string>& argv, std::string* output,
                       const std::atomic<bool>* cancel);

/// Runs `argv` on a detached thread of its own, without output or cancellation,
/// and returns at once; the thread reaps the child.
void spawn_detached(const std::vector<std::string>& argv);

}  // namespace av
