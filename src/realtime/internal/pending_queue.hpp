#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "realtime/internal/owner_turns.hpp"
#include "realtime/internal/text_hash.hpp"

namespace av::internal {

/// A changed file is scanned once it has seen no event for this long.
inline constexpr int64_t kQuietMs = 1500;
/// Paths that wait one by one; past this, a new path is remembered by its folder.
inline constexpr size_t kMaxWaitingPaths = 50'001;
/// Bytes of path text that may wait one by one: with long paths the byte
/// bound comes first, and a path past it is remembered by its folder too.
inline constexpr size_t kMaxWaitingPathBytes = 16u << 20;
/// Folders remembered for paths past the path cap; past this, the whole watched
/// tree is rescanned once quiet.
inline constexpr size_t kMaxWaitingFolders = 10'000;
/// Bytes of folder text remembered; past this, the same rescan.
inline constexpr size_t kMaxWaitingFolderBytes = 4u << 20;
/// Files larger than this are scanned in the long-scan lane: hashing one
/// takes long enough (seconds per GiB) that small files written meanwhile
/// must not wait behind it. Archives that the scanner opens go there too,
/// whatever their size: a small archive bomb costs seconds of extraction.
inline constexpr int64_t kLargeFileBytes = 4ll << 20;
/// Files of one owner that wait for the long-scan lane; past this (or the
/// byte bound), such a file is remembered by its folder. Per owner, so that
/// one user's files cannot crowd out another's.
inline constexpr size_t kMaxLongScansPerOwner = 1'000;
inline constexpr size_t kMaxLongScanBytesPerOwner = 4u << 20;
/// The same bounds for all owners together.
inline constexpr size_t kMaxWaitingLongScans = 10'000;
inline constexpr size_t kMaxWaitingLongScanBytes = 16u << 20;
/// Due paths of one owner that wait for the first lane's turns; past this
/// (half of the paths that may wait one by one), such a path is remembered by
/// its folder, so that one user's flood always leaves others room.
inline constexpr size_t kMaxDuePathsPerOwner = kMaxWaitingPaths / 2;
inline constexpr size_t kMaxDuePathBytesPerOwner = kMaxWaitingPathBytes / 2;

/// Where a full rescan starts and how far it goes.
struct RescanRoots {
  std::vector<std::string> roots;
  /// Folders on another device than their root are not entered (each mount
  /// is a root of its own).
  bool same_device = false;
  /// Folders that the watch set-up leaves out (".git", ...) are left out too.
  bool skip_unwatched_names = false;
};

/// Sweeps that have fallen due: folders whose regular files are to be scanned
/// (not recursively) and, at most once, the whole watched tree.
struct DueSweep {
  std::vector<std::string> folders;
  std::optional<RescanRoots> rescan;
  bool empty() const { return folders.empty() && !rescan; }
};

/// The real-time queue: changed paths keyed by path, so that a burst of writes
/// to one file is scanned once, after it has been quiet. Memory stays bounded
/// without losing a path: past the path caps (count and bytes) a path is
/// remembered by its folder, past the folder caps by a rescan of the watched
/// tree. Due entries are found through an index ordered by time, so draining a
/// burst costs time linear in its size.
///
/// Three lanes take from it, so that long work never holds up a small file
/// written meanwhile: single paths, long scans (large files and archives,
/// handed back by the first lane once it saw the file) and sweeps (folders
/// and rescans). The first lane and the long-scan lane take their files by
/// turns of their owners (user ids, `OwnerTurns`), so that a user who writes
/// detected files or archive bombs without end delays another user's file by
/// at most one of theirs: due paths wait in the first lane's turns once the
/// lane learnt their owners. Times are steady-clock milliseconds. Not locked:
/// the owner guards it.
class PendingQueue {
 public:
  PendingQueue() = default;
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  /// Records an event for `path` at `now`.
  void add(const std::string& path, int64_t now);
  /// Has `path` wait until `due` (it could not be read without waiting; no
  /// event is expected): due then, or sooner when an event comes meanwhile.
  void retry_at(const std::string& path, int64_t due);
  /// Events were lost (a kernel queue overflowed): rescan the watched tree once quiet.
  void request_rescan(int64_t now);
  /// Moves out the single paths that have been quiet for `kQuietMs` at `now`,
  /// oldest event first, for the first lane to learn their owners and hand
  /// them back through `add_due`.
  std::vector<std::string> take_due_paths(int64_t now);
  /// Has the due path `path` of `owner` wait for the first lane's turns;
  /// past that owner's caps it is remembered by its folder at `now`.
  void add_due(const std::string& path, uint32_t owner, int64_t now);
  /// The next due path by turns of their owners, taken out.
  std::optional<std::string> take_next_due();
  /// Moves out the folders and the rescan that have been quiet for `kQuietMs`.
  DueSweep take_due_sweep(int64_t now);
  /// Milliseconds from `now` until the next single path falls due (0 when one
  /// is due already), nothing when none waits.
  std::optional<int64_t> next_path_due_in(int64_t now) const;
  /// The same for folders and the rescan.
  std::optional<int64_t> next_sweep_due_in(int64_t now) const;
  /// Hands the due path `path`, found to be a long scan (larger than
  /// `kLargeFileBytes`, or an archive), to the long-scan lane under the file's
  /// `owner` (once, however often it is handed); past that owner's caps or
  /// the lane's it is remembered by its folder at `now`.
  void add_long_scan(const std::string& path, uint32_t owner, int64_t now);
  /// The next long scan by turns of their owners, taken out; nothing when
  /// none waits.
  std::optional<std::string> take_long_scan();
  /// Where a rescan of the whole watched tree starts.
  void set_roots(RescanRoots roots) { roots_ = std::move(roots); }
  /// Drops everything waiting; the roots stay.
  void clear();

  /// Paths waiting one by one: until due, and due in the first lane's turns.
  size_t waiting_paths() const { return paths_.size() + due_.size(); }
  /// Due paths waiting in the first lane's turns.
  size_t waiting_due() const { return due_.size(); }
  size_t waiting_folders() const { return folders_.size(); }
  size_t waiting_long_scans() const { return long_scans_.size(); }
  bool rescan_waiting() const { return rescan_time_.has_value(); }
  /// Paths that went into the folder set or the rescan instead of the path
  /// map or the long-scan lane.
  uint64_t paths_past_cap() const { return paths_past_cap_; }
  /// Rescans taken out by `take_due_sweep`.
  uint64_t rescans_taken() const { return rescans_taken_; }

 private:
  /// Has the path not waiting yet wait by itself from `time`, or past the
  /// caps by its folder.
  void wait_alone(const std::string& path, int64_t time);
  void remember_folder(const std::string& path, int64_t now);

  /// Latest event time by path.
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> paths_;
  /// The same entries ordered by time; the views point into the keys of
  /// `paths_`, whose nodes never move.
  std::set<std::pair<int64_t, std::string_view>> by_time_;
  /// Latest event time by folder, for paths past the cap.
  std::map<std::string, int64_t> folders_;
  /// Latest event time that asked for a rescan of the watched tree.
  std::optional<int64_t> rescan_time_;
  /// Due paths by turns of their owners.
  OwnerTurns due_{{kMaxDuePathsPerOwner, kMaxDuePathBytesPerOwner, kMaxWaitingPaths,
                   kMaxWaitingPathBytes}};
  OwnerTurns long_scans_{{kMaxLongScansPerOwner, kMaxLongScanBytesPerOwner,
                          kMaxWaitingLongScans, kMaxWaitingLongScanBytes}};
  RescanRoots roots_;
  uint64_t paths_past_cap_ = 0;
  uint64_t rescans_taken_ = 0;
  /// Text bytes of the keys of `paths_` and of `folders_`.
  size_t path_bytes_ = 0;
  size_t folder_bytes_ = 0;
};

}  // namespace av::internal
