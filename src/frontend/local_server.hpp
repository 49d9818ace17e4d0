#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "frontend/bounded_server.hpp"

namespace av {

class App;

/// The loopback HTTP server of the desktop mode: the per-run token, the routes
/// and the request guard, the bound port and the accept thread.
class LocalServer {
 public:
  /// Makes the token and installs the routes; nothing is bound yet. The
  /// server's worker threads are started through `start_thread`.
  explicit LocalServer(App& app, internal::StartThread start_thread = internal::start_thread);
  /// Stops the server and joins the accept thread when `stop` has not.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  /// Starts the worker threads, binds "127.0.0.1" on a port that the system
  /// chooses and starts the accept thread; returns once the server accepts
  /// connections. False when the workers could not be started (with the
  /// reason) or no port could be bound (the reason left empty); the server
  /// then serves nothing.
  bool start(std::string* reason = nullptr);
  /// Closes the listening socket and every open connection and joins the
  /// accept thread, so that no handler runs any more once it returns. Waits
  /// only for handlers in progress, never for a client.
  void stop();

  /// The bound port; 0 before `start`.
  int port() const { return port_; }
  /// 48 lowercase hex digits, new on every run, kept only in memory.
  const std::string& token() const { return token_; }
  /// "http://127.0.0.1:<port>/?t=<token>".
  std::string page_address() const;

 private:
  void run_http_server();
  /// Waits, bounded, until the accept loop runs or has ended.
  void wait_until_running() const;

  BoundedServer server_;
  std::string token_;
  int port_ = 0;
  std::thread accept_thread_;
  std::atomic<bool> accept_ended_{false};
};

}  // namespace av
