/*
 * Keeps a bounded queue of reports and a count of running threads under one mutex.
 */
#include "realtime/internal/reporter_pool.hpp"

#include <utility>

namespace av::internal {

bool ReporterPool::push(PendingReport report, bool& start_thread) {
  std::lock_guard lock(mutex_);
  start_thread = false;
  if (waiting_.size() >= kMaxWaitingReports) return false;
  waiting_.push_back(std::move(report));
  if (running_ < kMaxReporters) {
    // Counted before the thread exists, so `wait_idle` cannot return in between; `thread_failed`
    // takes it back.
    ++running_;
    start_thread = true;
  }
  return true;
}

std::optional<PendingReport> ReporterPool::next() {
  std::lock_guard lock(mutex_);
  if (waiting_.empty()) {
    // Under the same lock as the empty test: a report pushed afterwards sees the lower count and
    // gets a thread.
    leave_locked();
    return std::nullopt;
  }
  PendingReport report = std::move(waiting_.front());
  waiting_.pop_front();
  return report;
}

void ReporterPool::thread_failed() {
  std::lock_guard lock(mutex_);
  leave_locked();
}

void ReporterPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

void ReporterPool::leave_locked() {
  --running_;
  if (running_ == 0) idle_.notify_all();
}

}  // namespace av::internal
