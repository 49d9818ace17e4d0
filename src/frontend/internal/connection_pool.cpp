#include "frontend/internal/connection_pool.hpp"

#include <exception>
#include <utility>

namespace av::internal {

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

std::unique_ptr<ConnectionPool> ConnectionPool::start(size_t workers, std::atomic<size_t>& waiting,
                                                      std::string* reason,
                                                      const StartThread& start_one) {
  std::unique_ptr<ConnectionPool> pool(new ConnectionPool(waiting));
  try {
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
    jobs_.push_back(std::move(job));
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
    if (worker.joinable()) worker.join();
  }
}

void ConnectionPool::work() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !jobs_.empty() || shutting_down_; });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      --waiting_;
    }
    try {
      job();
    } catch (...) {
      // Nothing escapes the thread; the worker serves on.
    }
  }
}

}  // namespace av::internal
