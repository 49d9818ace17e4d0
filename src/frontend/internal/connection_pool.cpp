/*
 * Runs queued jobs on a fixed set of threads, oldest first. `enqueue` and the `work` loops share
 * the deque, and the caller's waiting counter moves with it under the same lock. Shutdown sets a
 * flag that the workers heed only once the deque is empty, then joins them.
 */
#include "frontend/internal/connection_pool.hpp"

#include <exception>
#include <utility>

namespace av::internal {
namespace {

/// When the job that this thread runs was queued.
thread_local std::optional<std::chrono::steady_clock::time_point> t_job_queued_at;

}  // namespace

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

std::unique_ptr<ConnectionPool> ConnectionPool::start(size_t workers, std::atomic<size_t>& waiting,
                                                      std::string* reason,
                                                      const StartThread& start_one) {
  std::unique_ptr<ConnectionPool> pool(new ConnectionPool(waiting));
  try {
    // Reserved first, so that `push_back` cannot throw while it holds a thread already running.
    pool->workers_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) {
      pool->workers_.push_back(start_one([self = pool.get()] { self->work(); }));
    }
  } catch (const std::exception& error) {
    // The threads already running would end the process when destroyed
    // joinable; they are told to end and joined.
    pool->shutdown();
    if (reason)
      *reason = "its worker threads could not be started (" + std::string(error.what()) + ")";
    return nullptr;
  }
  return pool;
}

ConnectionPool::~ConnectionPool() { shutdown(); }

void ConnectionPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back({std::move(job), std::chrono::steady_clock::now()});
    // Counted before the lock is released: a worker taking the job first would wrap the unsigned
    // count below zero.
    ++waiting_;
  }
  ready_.notify_one();
}

void ConnectionPool::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  ready_.notify_all();
  for (std::thread& worker : workers_) {
    // A second call, such as the destructor's after an explicit shutdown, finds nothing joinable.
    if (worker.joinable()) worker.join();
  }
}

std::optional<std::chrono::steady_clock::time_point> ConnectionPool::current_job_queued_at() {
  return t_job_queued_at;
}

void ConnectionPool::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !jobs_.empty() || shutting_down_; });
      if (jobs_.empty()) return;
      // Taken out under the lock but run after it, so a long job holds up neither `enqueue` nor
      // the other workers.
      job = std::move(jobs_.front());
      jobs_.pop_front();
      --waiting_;
    }
    t_job_queued_at = job.queued_at;
    try {
      job.run();
    } catch (...) {
      // Nothing escapes the thread; the worker serves on.
    }
    t_job_queued_at.reset();
  }
}

}  // namespace av::internal
