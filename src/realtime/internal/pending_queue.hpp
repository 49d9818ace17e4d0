#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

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
/// and rescans). The long-scan lane takes its files by turns of their owners
/// (user ids), so that a user who writes archive bombs without end delays
/// another user's file by at most the one being scanned. Times are
/// steady-clock milliseconds. Not locked: the owner guards it.
class PendingQueue {
 public:
  PendingQueue() = default;
  PendingQueue(const PendingQueue&) = delete;
  PendingQueue& operator=(const PendingQueue&) = delete;

  /// Records an event for `path` at `now`.
  void add(const std::string& path, int64_t now);
  /// Events were lost (a kernel queue overflowed): rescan the watched tree once quiet.
  void request_rescan(int64_t now);
  /// Moves out the single paths that have been quiet for `kQuietMs` at `now`,
  /// oldest event first.
  std::vector<std::string> take_due_paths(int64_t now);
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
  /// The next long scan, taken out: the oldest file of the owner whose turn it
  /// is; that owner's next file then waits until every other owner with files
  /// waiting had a turn, those who join meanwhile included. Nothing when none
  /// waits.
  std::optional<std::string> take_long_scan();
  /// Where a rescan of the whole watched tree starts.
  void set_roots(RescanRoots roots) { roots_ = std::move(roots); }
  /// Drops everything waiting; the roots stay.
  void clear();

  size_t waiting_paths() const { return paths_.size(); }
  size_t waiting_folders() const { return folders_.size(); }
  size_t waiting_long_scans() const { return long_paths_.size(); }
  bool rescan_waiting() const { return rescan_time_.has_value(); }
  /// Paths that went into the folder set or the rescan instead of the path
  /// map or the long-scan lane.
  uint64_t paths_past_cap() const { return paths_past_cap_; }
  /// Rescans taken out by `take_due_sweep`.
  uint64_t rescans_taken() const { return rescans_taken_; }

 private:
  void remember_folder(const std::string& path, int64_t now);

  /// Lets the path map be searched with a view, without a copy of the key.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  /// Latest event time by path.
  std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>> paths_;
  /// The same entries ordered by time; the views point into the keys of
  /// `paths_`, whose nodes never move.
  std::set<std::pair<int64_t, std::string_view>> by_time_;
  /// Latest event time by folder, for paths past the cap.
  std::map<std::string, int64_t> folders_;
  /// Latest event time that asked for a rescan of the watched tree.
  std::optional<int64_t> rescan_time_;
  /// One owner's long scans in the order they were handed over; the views
  /// point into the keys of `long_paths_`.
  struct OwnerScans {
    std::deque<std::string_view> paths;
    size_t bytes = 0;
  };
  /// Every path waiting for the long-scan lane, once.
  std::unordered_set<std::string, TextHash, std::equal_to<>> long_paths_;
  std::unordered_map<uint32_t, OwnerScans> long_by_owner_;
  /// Owners with long scans waiting, the one whose turn it is first.
  std::list<uint32_t> long_turns_;
  /// The owner of the long scan taken last.
  std::optional<uint32_t> last_taken_owner_;
  RescanRoots roots_;
  uint64_t paths_past_cap_ = 0;
  uint64_t rescans_taken_ = 0;
  /// Text bytes of the keys of `paths_` and of `folders_`, and of `long_paths_`.
  size_t path_bytes_ = 0;
  size_t folder_bytes_ = 0;
  size_t long_bytes_ = 0;
};

}  // namespace av::internal
