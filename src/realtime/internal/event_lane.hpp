#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/unique_fd.hpp"
#include "realtime/internal/permission_answer.hpp"

namespace av::internal {

/// One fanotify event held after the monitor read it: its descriptor and, for
/// an execution, the answer owed. Members are destroyed in reverse order, so
/// the answer is written before the descriptor closes: the kernel matches an
/// answer by descriptor number, which a closed descriptor could pass on to a
/// newer event.
struct HeldEvent {
  UniqueFd fd;
  std::optional<PermissionAnswer> answer;
};

/// A few threads that handle held events beside the monitor thread, so that a
/// slow check holds up neither the reading of further events nor the other
/// checks. Every event taken is handed to the handler once, or, when the lane
/// stops first, destroyed unhandled (an execution is then allowed).
///
/// Lock order: `mutex_` only, never held while an event is handled.
class EventLane {
 public:
  using Handler = std::function<void(HeldEvent&)>;

  /// Starts up to `threads` threads (fewer when the system refuses more) that
  /// hand each event to `handler`; at most `capacity` events are held at once.
  EventLane(size_t threads, size_t capacity, Handler handler);
  /// Handles no further event: waits for the ones being handled, drops the
  /// waiting ones.
  ~EventLane();
  EventLane(const EventLane&) = delete;
  EventLane& operator=(const EventLane&) = delete;

  /// Takes `event` (moving from it) when there is room and a thread; false,
  /// with `event` untouched, otherwise.
  bool push(HeldEvent& event);
  /// How many more events `push` takes now; 0 without a thread.
  size_t room() const;
  /// Events taken and not yet done with (their descriptors are open).
  size_t held() const;
  /// Returns once no event is held.
  void wait_idle();
  /// The threads that could be started.
  size_t threads() const { return threads_.size(); }

 private:
  void run();

  const size_t capacity_;
  const Handler handler_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<HeldEvent> waiting_;
  size_t handling_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace av::internal
