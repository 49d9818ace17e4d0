#include "realtime/internal/owner_turns.hpp"

#include <iterator>
#include <utility>

namespace av::internal {

bool OwnerTurns::add(const std::string& path, uint32_t owner) {
  if (paths_.contains(path)) return true;
  const auto found = by_owner_.find(owner);
  const size_t owner_count = found == by_owner_.end() ? 0 : found->second.paths.size();
  const size_t owner_bytes = found == by_owner_.end() ? 0 : found->second.bytes;
  if (owner_count >= caps_.per_owner || caps_.per_owner_bytes - owner_bytes < path.size() ||
      paths_.size() >= caps_.total || caps_.total_bytes - bytes_ < path.size()) {
    return false;
  }
  OwnerPaths& mine = by_owner_[owner];
  const auto key = paths_.insert(path).first;
  try {
    mine.paths.push_back(*key);
    if (mine.paths.size() == 1) {
      // An owner with nothing waiting takes its turn after those already
      // waiting, but before the owner whose path was taken last: that one has
      // just had its turn.
      const bool last_just_served = !turns_.empty() && turns_.back() == last_taken_owner_;
      turns_.insert(last_just_served ? std::prev(turns_.end()) : turns_.end(), owner);
    }
  } catch (...) {
    // Out of memory: left as it was, without this path.
    if (!mine.paths.empty() && mine.paths.back().data() == key->data()) mine.paths.pop_back();
    paths_.erase(key);
    if (mine.paths.empty()) by_owner_.erase(owner);
    throw;
  }
  mine.bytes += path.size();
  bytes_ += path.size();
  return true;
}

std::optional<std::string> OwnerTurns::take() {
  if (turns_.empty()) return std::nullopt;
  last_taken_owner_ = turns_.front();
  const auto mine = by_owner_.find(turns_.front());
  const auto key = paths_.find(mine->second.paths.front());
  std::string path = std::move(paths_.extract(key).value());
  mine->second.paths.pop_front();
  mine->second.bytes -= path.size();
  bytes_ -= path.size();
  if (mine->second.paths.empty()) {
    by_owner_.erase(mine);
    turns_.pop_front();
  } else {
    // To the back of the turns; moved, not copied, so nothing is allocated.
    turns_.splice(turns_.end(), turns_, turns_.begin());
  }
  return path;
}

void OwnerTurns::clear() {
  turns_.clear();
  last_taken_owner_.reset();
  by_owner_.clear();
  paths_.clear();
  bytes_ = 0;
}

}  // namespace av::internal
