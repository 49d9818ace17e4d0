#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace av::internal {

/// Starts a thread running `body`; throws as `std::thread` does when no thread
/// can be made (`std::system_error`).
using StartThread = std::function<std::thread(std::function<void()> body)>;

/// `std::thread(body)`.
std::thread start_thread(std::function<void()> body);

/// The worker threads of the local server, serving accepted connections in
/// the order they came, with the number of those still waiting for a worker
/// kept where every connection being served can look at it, and the time each
/// was queued where its worker can.
class ConnectionPool final : public httplib::TaskQueue {
 public:
  /// A pool of `workers` threads, each started through `start_one`; `waiting`
  /// counts the queued connections and must outlive the pool. Null, with the
  /// reason, when a thread cannot be started: those that were are joined.
  static std::unique_ptr<ConnectionPool> start(size_t workers, std::atomic<size_t>& waiting,
                                               std::string* reason,
                                               const StartThread& start_one = start_thread);
  /// Shuts down when `shutdown` has not.
  ~ConnectionPool() override;
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  void enqueue(std::function<void()> job) override;
  /// When the job that the calling thread runs was queued (the accepted
  /// connection it serves); nothing on a thread that runs none.
  static std::optional<std::chrono::steady_clock::time_point> current_job_queued_at();
  /// Runs the jobs still queued (a stopped server closes their connections
  /// unserved), then joins the workers.
  void shutdown() override;

 private:
  explicit ConnectionPool(std::atomic<size_t>& waiting) : waiting_(waiting) {}
  void work();

  struct Job {
    std::function<void()> run;
    std::chrono::steady_clock::time_point queued_at;
  };

  std::atomic<size_t>& waiting_;
  std::mutex mutex_;
  std::condition_variable ready_;
  /// Guarded by `mutex_`.
  std::deque<Job> jobs_;
  /// Guarded by `mutex_`.
  bool shutting_down_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace av::internal
