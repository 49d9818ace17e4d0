#include "realtime/internal/pending_queue.hpp"

#include <algorithm>
#include <iterator>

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
    found->second = now;
    by_time_.insert({now, found->first});
    return;
  }
  if (paths_.size() >= kMaxWaitingPaths || kMaxWaitingPathBytes - path_bytes_ < path.size()) {
    ++paths_past_cap_;
    remember_folder(path, now);
    return;
  }
  const auto inserted = paths_.emplace(path, now).first;
  by_time_.insert({now, inserted->first});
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
    found->second = now;
  } else if (folders_.size() < kMaxWaitingFolders && kMaxWaitingFolderBytes - folder_bytes_ >= folder.size()) {
    folder_bytes_ += folder.size();
    folders_.emplace(std::move(folder), now);
  } else {
    request_rescan(now);
  }
}

void PendingQueue::request_rescan(int64_t now) {
  rescan_time_ = rescan_time_ ? std::max(*rescan_time_, now) : now;
}

std::vector<std::string> PendingQueue::take_due_paths(int64_t now) {
  std::vector<std::string> due;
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
  return std::max<int64_t>(0, by_time_.begin()->first + kQuietMs - now);
}

std::optional<int64_t> PendingQueue::next_sweep_due_in(int64_t now) const {
  std::optional<int64_t> earliest = rescan_time_;
  for (const auto& [folder, time] : folders_) earliest = earliest ? std::min(*earliest, time) : time;
  if (!earliest) return std::nullopt;
  return std::max<int64_t>(0, *earliest + kQuietMs - now);
}

void PendingQueue::add_long_scan(const std::string& path, uint32_t owner, int64_t now) {
  if (long_paths_.contains(path)) return;
  const auto found = long_by_owner_.find(owner);
  const size_t owner_count = found == long_by_owner_.end() ? 0 : found->second.paths.size();
  const size_t owner_bytes = found == long_by_owner_.end() ? 0 : found->second.bytes;
  if (owner_count >= kMaxLongScansPerOwner ||
      kMaxLongScanBytesPerOwner - owner_bytes < path.size() ||
      long_paths_.size() >= kMaxWaitingLongScans ||
      kMaxWaitingLongScanBytes - long_bytes_ < path.size()) {
    ++paths_past_cap_;
    remember_folder(path, now);
    return;
  }
  OwnerScans& scans = long_by_owner_[owner];
  const auto key = long_paths_.insert(path).first;
  try {
    scans.paths.push_back(*key);
    if (scans.paths.size() == 1) {
      // An owner with nothing waiting takes its turn after those already
      // waiting, but before the owner whose file was taken last: that one has
      // just had its turn.
      const bool last_just_served = !long_turns_.empty() && long_turns_.back() == last_taken_owner_;
      long_turns_.insert(last_just_served ? std::prev(long_turns_.end()) : long_turns_.end(),
                         owner);
    }
  } catch (...) {
    // Out of memory: the queue is left as it was, without this file.
    if (!scans.paths.empty() && scans.paths.back().data() == key->data()) scans.paths.pop_back();
    long_paths_.erase(key);
    if (scans.paths.empty()) long_by_owner_.erase(owner);
    throw;
  }
  scans.bytes += path.size();
  long_bytes_ += path.size();
}

std::optional<std::string> PendingQueue::take_long_scan() {
  if (long_turns_.empty()) return std::nullopt;
  last_taken_owner_ = long_turns_.front();
  const auto scans = long_by_owner_.find(long_turns_.front());
  const auto key = long_paths_.find(scans->second.paths.front());
  std::string path = std::move(long_paths_.extract(key).value());
  scans->second.paths.pop_front();
  scans->second.bytes -= path.size();
  long_bytes_ -= path.size();
  if (scans->second.paths.empty()) {
    long_by_owner_.erase(scans);
    long_turns_.pop_front();
  } else {
    // To the back of the turns; moved, not copied, so nothing is allocated.
    long_turns_.splice(long_turns_.end(), long_turns_, long_turns_.begin());
  }
  return path;
}

void PendingQueue::clear() {
  by_time_.clear();
  paths_.clear();
  folders_.clear();
  rescan_time_.reset();
  long_turns_.clear();
  last_taken_owner_.reset();
  long_by_owner_.clear();
  long_paths_.clear();
  path_bytes_ = 0;
  folder_bytes_ = 0;
  long_bytes_ = 0;
}

}  // namespace av::internal
