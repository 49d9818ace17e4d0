#include "realtime/internal/event_lane.hpp"

#include <exception>

namespace av::internal {

EventLane::EventLane(size_t threads, size_t capacity, Handler handler)
    : capacity_(capacity), handler_(std::move(handler)) {
  for (size_t i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::exception&) {
      // No more threads now: the lane works with those it has, or the
      // monitor handles the events itself.
      break;
    }
  }
}

EventLane::~EventLane() {
  std::deque<HeldEvent> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(waiting_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  // `dropped` goes here: waiting executions are allowed, descriptors closed.
}

bool EventLane::push(HeldEvent& event) {
  {
    std::lock_guard lock(mutex_);
    if (threads_.empty() || stopping_ || waiting_.size() + handling_ >= capacity_) return false;
    waiting_.push_back(std::move(event));
  }
  wake_.notify_one();
  return true;
}

size_t EventLane::room() const {
  std::lock_guard lock(mutex_);
  if (threads_.empty()) return 0;
  const size_t held = waiting_.size() + handling_;
  return held < capacity_ ? capacity_ - held : 0;
}

size_t EventLane::held() const {
  std::lock_guard lock(mutex_);
  return waiting_.size() + handling_;
}

void EventLane::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return waiting_.empty() && handling_ == 0; });
}

void EventLane::run() {
  for (;;) {
    std::optional<HeldEvent> event;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
      if (stopping_) return;
      event.emplace(std::move(waiting_.front()));
      waiting_.pop_front();
      ++handling_;
    }
    try {
      handler_(*event);
    } catch (...) {
      // The event is done with below all the same: an execution still owed
      // its answer is allowed.
    }
    event.reset();
    std::lock_guard lock(mutex_);
    --handling_;
    if (waiting_.empty() && handling_ == 0) idle_.notify_all();
  }
}

}  // namespace av::internal
