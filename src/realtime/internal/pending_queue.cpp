/*
 * Holds changed paths until they have been quiet for kQuietMs, then gives them out. paths_ maps
 * each path to its time and by_time_ orders the same entries by time, so both must change
 * together. Due paths can come back with an owner through add_due or add_long_scan, to be taken by
 * turns. A path that finds no room falls back to its folder, and a folder that finds none to a
 * rescan of the roots.
 */
#include "realtime/internal/pending_queue.hpp"

#include <algorithm>

namespace av::internal {
namespace {

/// The folder part of a path text: "/a/b" for "/a/b/c", "/" for "/c"; empty
/// when the text names no folder.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool is_due(int64_t time, int64_t now) { return now - time >= kQuietMs; }

}  // namespace

void PendingQueue::add(const std::string& path, int64_t now) {
  const auto found = paths_.find(path);
  if (found != paths_.end()) {
    // A waiting path only moves its time: the file is still changing.
    by_time_.erase({found->second, found->first});
    // The old time is part of the by_time_ key, so it is overwritten only after that entry is
    // erased.
    found->second = now;
    by_time_.insert({now, found->first});
    return;
  }
  wait_alone(path, now);
}

void PendingQueue::retry_at(const std::string& path, int64_t due) {
  // An event came meanwhile: the file is read again once that one is quiet.
  if (paths_.contains(path)) return;
  // Back-dated so that is_due first holds when now reaches due, without a further quiet period.
  wait_alone(path, due - kQuietMs);
}

void PendingQueue::wait_alone(const std::string& path, int64_t time) {
  // Due paths waiting for their turn count as well: they left the map, not
  // the queue.
  const size_t bytes = path_bytes_ + due_.bytes();
  // The middle test keeps the unsigned subtraction after it from wrapping around when the sum is
  // already past the cap.
  if (waiting_paths() >= kMaxWaitingPaths || bytes > kMaxWaitingPathBytes ||
      kMaxWaitingPathBytes - bytes < path.size()) {
    ++paths_past_cap_;
    remember_folder(path, time);
    return;
  }
  const auto inserted = paths_.emplace(path, time).first;
  by_time_.insert({time, inserted->first});
  path_bytes_ += path.size();
}

void PendingQueue::remember_folder(const std::string& path, int64_t now) {
  std::string folder = folder_of(path);
  if (folder.empty()) {
    request_rescan(now);
    return;
  }
  const auto found = folders_.find(folder);
  if (found != folders_.end()) {
    // A known folder needs no new room; its quiet period restarts from the given time.
    found->second = now;
  } else if (folders_.size() < kMaxWaitingFolders && kMaxWaitingFolderBytes - folder_bytes_ >= folder.size()) {
    folder_bytes_ += folder.size();
    folders_.emplace(std::move(folder), now);
  } else {
    request_rescan(now);
  }
}

void PendingQueue::request_rescan(int64_t now) {
  // The later time wins, so a further request can postpone a waiting rescan but never bring it
  // forward.
  rescan_time_ = rescan_time_ ? std::max(*rescan_time_, now) : now;
}

std::vector<std::string> PendingQueue::take_due_paths(int64_t now) {
  std::vector<std::string> due;
  // Oldest first, so the loop can stop at the first path that is not yet due.
  while (!by_time_.empty() && is_due(by_time_.begin()->first, now)) {
    const std::string_view key = by_time_.begin()->second;
    const auto found = paths_.find(key);
    due.push_back(found->first);
    path_bytes_ -= found->first.size();
    by_time_.erase(by_time_.begin());
    paths_.erase(found);
  }
  return due;
}

DueSweep PendingQueue::take_due_sweep(int64_t now) {
  DueSweep sweep;
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (is_due(it->second, now)) {
      sweep.folders.push_back(it->first);
      folder_bytes_ -= it->first.size();
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
  if (rescan_time_ && is_due(*rescan_time_, now)) {
    sweep.rescan = roots_;
    rescan_time_.reset();
    ++rescans_taken_;
  }
  return sweep;
}

std::optional<int64_t> PendingQueue::next_path_due_in(int64_t now) const {
  if (by_time_.empty()) return std::nullopt;
  // An overdue path gives 0, not a negative wait.
  return std::max<int64_t>(0, by_time_.begin()->first + kQuietMs - now);
}

std::optional<int64_t> PendingQueue::next_sweep_due_in(int64_t now) const {
  std::optional<int64_t> earliest = rescan_time_;
  // Folders are not ordered by time, so each one is looked at.
  for (const auto& [folder, time] : folders_) earliest = earliest ? std::min(*earliest, time) : time;
  if (!earliest) return std::nullopt;
  return std::max<int64_t>(0, *earliest + kQuietMs - now);
}

void PendingQueue::add_due(const std::string& path, uint32_t owner, int64_t now) {
  if (!due_.add(path, owner)) {
    ++paths_past_cap_;
    // The folder's quiet period starts at now, although the path itself was already due.
    remember_folder(path, now);
  }
}

std::optional<std::string> PendingQueue::take_next_due() { return due_.take(); }

void PendingQueue::add_long_scan(const std::string& path, uint32_t owner, int64_t now) {
  if (!long_scans_.add(path, owner)) {
    ++paths_past_cap_;
    remember_folder(path, now);
  }
}

std::optional<std::string> PendingQueue::take_long_scan() { return long_scans_.take(); }

// The roots and the running counts are kept.
void PendingQueue::clear() {
  by_time_.clear();
  paths_.clear();
  folders_.clear();
  rescan_time_.reset();
  due_.clear();
  long_scans_.clear();
  path_bytes_ = 0;
  folder_bytes_ = 0;
}

}  // namespace av::internal
