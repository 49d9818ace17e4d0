#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/file_state.hpp"

namespace av {

/// How `read_regular_file` ended.
enum class ReadStatus {
  Ok,
  /// Missing, unreadable, or not a regular file (a FIFO or device has no end).
  CannotOpen,
  /// Larger than the limit, or than memory allows; `content` holds nothing useful.
  TooLarge,
  /// A read failed midway; `content` holds what arrived before it.
  ReadError,
};

/// Reads the whole regular file at `path` into `content`, refusing one of more
/// than `max_bytes` bytes (also when it grows past the limit while read).
ReadStatus read_regular_file(const std::filesystem::path& path, uint64_t max_bytes,
                             std::string& content);

/// Largest file `read_file` reads by default: it serves small files (settings,
/// status, indexes), and a larger one is no file it was meant for.
inline constexpr uint64_t kReadFileMaxBytes = 64ull * 1024 * 1024;

/// The whole content of the regular file at `path`; empty when it cannot be
/// opened, is not a regular file, is larger than `max_bytes` or does not fit
/// in memory. A read error midway ends the text there.
std::string read_file(const std::filesystem::path& path, uint64_t max_bytes = kReadFileMaxBytes);

/// Writes all of `content` to `fd`, going on after short writes and signals;
/// false on an error (the descriptor's position is then unspecified).
bool write_all(int fd, std::string_view content);

/// How `write_file` creates and settles the new file.
struct WriteOptions {
  /// Mode of the new file, less the process's file-creation mask.
  unsigned mode = 0666;
  /// Syncs the content to disk before the rename and the folder after it, so
  /// that after a crash `path` holds either the old or the new content.
  bool durable = false;
};

/// What `write_file` tells beyond its answer, for a caller that asks.
struct WriteReport {
  /// After a success: the state of the file it renamed into place, read from
  /// its own descriptor, so that a file someone else puts at the path
  /// afterwards never passes for it; empty in the unlikely case that it
  /// could not be read.
  std::optional<FileState> state;
  /// After a failure: the system's description of the step that failed.
  std::string error;
};

/// Writes `content` so that `path` is never seen half-written: the bytes go to a
/// unique sibling (the name, ".tmp-" and 12 random hex digits, created
/// exclusively) that is then renamed over `path`. On any failure the temporary
/// is removed, an existing file at `path` stays as it was, and the answer is
/// false. Missing folders above `path` are made as `make_private_folders`
/// makes them. `report`, when not null, receives what `WriteReport` describes.
bool write_file(const std::filesystem::path& path, std::string_view content,
                const WriteOptions& options = {}, WriteReport* report = nullptr);

}  // namespace av
