#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace av::test {

/// One canned answer of `LoopbackHttpServer`.
struct HttpReply {
  int status = 200;
  std::string body;
  /// Sent as a Location header when not empty (for redirects).
  std::string location;
  /// Announce more body than is sent and then hold the connection open until
  /// the client gives up or the server stops (a transfer that stalls).
  bool stall = false;
};

/// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 with a port chosen
/// by the system, answering GET requests from a fixed table of paths (404 for
/// any other path). It records each request's head for the test to inspect.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(std::map<std::string, HttpReply> routes);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  uint16_t port() const { return port_; }
  /// "http://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  /// The request heads received so far (request line and headers).
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int connection);

  std::map<std::string, HttpReply> routes_;
  int listener_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

/// A loopback port on which nothing listens (bound once, then released).
uint16_t closed_loopback_port();

}  // namespace av::test
