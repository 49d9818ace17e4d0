#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

namespace av::test {

/// A flood of connections to a loopback server, as a hostile local user can
/// make one: `clients` threads, each opening up to `per_second` connections a
/// second, sending the first byte of a request head on each and then nothing
/// (or, with `trickle`, one more byte every `trickle`). Each thread keeps its
/// `max_held` newest connections open; older ones are closed.
class ConnectionFlood {
 public:
  struct Options {
    int clients = 4;
    int per_second = 500;
    std::chrono::milliseconds trickle{0};
    size_t max_held = 2000;
  };

  ConnectionFlood(int port, Options options);
  ~ConnectionFlood() { stop(); }
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  /// Ends the flood and closes its connections.
  void stop();
  /// Connections opened so far.
  long opened() const { return opened_.load(); }

 private:
  void flood();

  const int port_;
  const Options options_;
  std::atomic<bool> stop_{false};
  std::atomic<long> opened_{0};
  std::vector<std::thread> threads_;
};

}  // namespace av::test
