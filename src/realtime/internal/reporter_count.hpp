#pragma once

#include <condition_variable>
#include <mutex>

namespace av::internal {

/// Counts the detached threads that report detections of the execution check,
/// so that `stop` and the destructor can wait until none uses the service any
/// more. Each thread holds a shared pointer to it: the count outlives the
/// service for the instant between a thread's `leave` and its end.
class ReporterCount {
 public:
  void enter() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    --running_;
    if (running_ == 0) idle_.notify_all();
  }
  /// Returns once no reporting thread is left.
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace av::internal
