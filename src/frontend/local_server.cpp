#include "frontend/local_server.hpp"

#include <chrono>
#include <utility>

#include "foundation/identifiers.hpp"
#include "frontend/http_api.hpp"

namespace av {
namespace {

/// Bytes of the per-run token (two hex digits each).
constexpr size_t kTokenBytes = 24;
/// How long to wait for the accept thread to enter its loop.
constexpr auto kStartWait = std::chrono::seconds(10);

}  // namespace

LocalServer::LocalServer(App& app, internal::StartThread start_thread)
    : server_(std::move(start_thread)), token_(random_hex(kTokenBytes)) {
  setup_routes(server_, app, token_, port_);
  // A reply goes out in two writes (head, then body); with Nagle's rule the
  // body then waits for the client's delayed acknowledgement, about 40 ms per
  // request on a keep-alive connection.
  server_.set_tcp_nodelay(true);
}

LocalServer::~LocalServer() { stop(); }

bool LocalServer::start(std::string* reason) {
  if (!server_.start_workers(reason)) return false;
  const int port = server_.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    if (reason) reason->clear();
    return false;
  }
  port_ = port;
  accept_thread_ = std::thread([this] { run_http_server(); });
  wait_until_running();
  return true;
}

void LocalServer::stop() {
  if (!accept_thread_.joinable()) return;
  // The library's stop does nothing before the accept loop runs, and the join
  // would then wait for ever.
  wait_until_running();
  server_.stop();
  // The accept loop returns only once every connection is done; none may
  // hold it (an idle or trickling client, a request still arriving).
  server_.close_connections();
  accept_thread_.join();
}

void LocalServer::wait_until_running() const {
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (!server_.is_running() && !accept_ended_.load() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string LocalServer::page_address() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?t=" + token_;
}

void LocalServer::run_http_server() {
  try {
    server_.listen_after_bind();
  } catch (...) {
    // The loop ends with the server; nothing escapes the thread.
  }
  accept_ended_.store(true);
}

}  // namespace av
