#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "realtime/internal/text_hash.hpp"

namespace av::internal {

/// Paths waiting for a lane, taken by turns of their owners (user ids): the
/// oldest path of the owner whose turn it is, after which that owner waits
/// until every other owner with paths waiting had a turn. So a user who
/// writes files without end delays another user's file by at most one of
/// theirs. Each path waits once, however often it is handed over. Bounded per
/// owner and for all owners together, by count and by bytes of path text.
/// Not locked: the owner guards it.
class OwnerTurns {
 public:
  struct Caps {
    size_t per_owner = 0;
    size_t per_owner_bytes = 0;
    size_t total = 0;
    size_t total_bytes = 0;
  };

  explicit OwnerTurns(Caps caps) : caps_(caps) {}
  OwnerTurns(const OwnerTurns&) = delete;
  OwnerTurns& operator=(const OwnerTurns&) = delete;

  /// Puts `path` at the back of `owner`'s paths; true when it waits now
  /// (also when it waited already), false past the caps (nothing changes).
  bool add(const std::string& path, uint32_t owner);
  /// The next path by turns, taken out; nothing when none waits.
  std::optional<std::string> take();
  size_t size() const { return paths_.size(); }
  /// Bytes of path text waiting.
  size_t bytes() const { return bytes_; }
  void clear();

 private:
  /// One owner's paths in the order they were handed over; the views point
  /// into the keys of `paths_`, whose nodes never move.
  struct OwnerPaths {
    std::deque<std::string_view> paths;
    size_t bytes = 0;
  };

  const Caps caps_;
  /// Every waiting path, once.
  std::unordered_set<std::string, TextHash, std::equal_to<>> paths_;
  std::unordered_map<uint32_t, OwnerPaths> by_owner_;
  /// Owners with paths waiting, the one whose turn it is first.
  std::list<uint32_t> turns_;
  /// The owner of the path taken last.
  std::optional<uint32_t> last_taken_owner_;
  size_t bytes_ = 0;
};

}  // namespace av::internal
