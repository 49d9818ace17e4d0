#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

/// Name of the optional updater program beside the executable.
inline constexpr char kUpdaterFileName[] = "CorvelaneUpdater";
/// Exit status with which the updater says that it has taken over.
inline constexpr int kUpdaterTookOver = 42;

/// Runs an argument list and answers its exit status (negative when it could
/// not run or was ended by a signal).
using UpdaterRunner = std::function<int(const std::vector<std::string>&)>;
/// Turns a path into the text handed to the updater.
using PathText = std::function<std::string(const std::filesystem::path&)>;

/// Gives the updater program "CorvelaneUpdater" in `dir` the chance to take
/// over: when it is a regular file (links followed) it is run through `run`
/// with "--product", "--version", "--executable" (`dir` / "corvelane-" +
/// `product`) and "--updates-until", and the answer is whether it exited with
/// 42. A missing updater, any other status, and any failure (a file-system
/// error, a runner that throws) answer false; nothing is printed.
bool corvelane_auto_update(const std::filesystem::path& dir, const std::string& product,
                           const std::string& version, int64_t updates_until,
                           const UpdaterRunner& run, const PathText& path_text);

/// The runner of the desktop mode: runs the updater and waits for it, with its
/// standard streams on /dev/null; answers its exit status, or a negative value
/// when it could not be started or was ended by a signal.
int run_updater_command(const std::vector<std::string>& argv);
