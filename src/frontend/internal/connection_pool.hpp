#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace av::internal {

/// The worker threads of the local server, serving accepted connections in
/// the order they came, with the number of those still waiting for a worker
/// kept where every connection being served can look at it.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  /// Starts `workers` threads; `waiting` counts the queued connections and
  /// must outlive the pool.
  ConnectionPool(size_t workers, std::atomic<size_t>& waiting);
  /// Shuts down when `shutdown` has not.
  ~ConnectionPool() override;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void enqueue(std::function<void()> job) override;
  /// Runs the jobs still queued (a stopped server closes their connections
  /// unserved), then joins the workers.
  void shutdown() override;

 private:
  void work();

  std::atomic<size_t>& waiting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  /// Guarded by `mutex_`.
  std::deque<std::function<void()>> jobs_;
  /// Guarded by `mutex_`.
  bool shutting_down_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace av::internal
