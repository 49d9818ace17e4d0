/*
 * Sweeps the ends of possibly overlapping ranges in order, noting at each boundary the lowest list
 * position then open; a lookup is one binary search over those boundaries.
 */
#include "pe/internal/first_cover_index.hpp"

#include <algorithm>
#include <set>

namespace ember::internal {

void FirstCoverIndex::build(const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  struct Event {
    int64_t at;
    bool opens;
    int index;
  };
  std::vector<Event> events;
  events.reserve(ranges.size() * 2);
  for (size_t i = 0; i < ranges.size(); ++i) {
    const auto [start, end] = ranges[i];
    if (start >= end) continue;
    events.push_back({start, true, static_cast<int>(i)});
    events.push_back({end, false, static_cast<int>(i)});
  }
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.at < b.at; });

  bounds_.clear();
  first_.clear();
  std::set<int> open;
  for (size_t e = 0; e < events.size();) {
    const int64_t at = events[e].at;
    // Applies all events at one position before recording it, so their order does not matter. With
    // [0, 5) and [5, 9), position 5 closes range 0, opens range 1 and records 1.
    for (; e < events.size() && events[e].at == at; ++e) {
      if (events[e].opens) {
        open.insert(events[e].index);
      } else {
        open.erase(events[e].index);
      }
    }
    bounds_.push_back(at);
    first_.push_back(open.empty() ? -1 : *open.begin());
  }
}

int FirstCoverIndex::first_containing(int64_t x) const {
  const auto it = std::upper_bound(bounds_.begin(), bounds_.end(), x);
  if (it == bounds_.begin()) return -1;
  return first_[static_cast<size_t>(it - bounds_.begin()) - 1];
}

}  // namespace ember::internal
