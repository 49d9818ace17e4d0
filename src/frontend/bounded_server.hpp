#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <httplib.h>

#include "frontend/internal/connection_pool.hpp"

// The serving loop below replaces the library's private one and calls its
// protected request parser, which another release may change without notice;
// src/frontend/CMakeLists.txt refuses any other release at configure time.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "BoundedServer is written against cpp-httplib 0.11.4's private serving loop; "
              "check process_and_close_socket, process_request and how read_headers "
              "delimits a head (frontend/internal/request_head.cpp) in the new release");

namespace av {

/// Most bytes of one request's head (request line and headers) that the local
/// server reads; a longer head is answered 400 and its connection closed.
/// The page's heads are well under 2 KiB.
inline constexpr size_t kMaxRequestHead = 64 * 1024;

/// Time for a whole request, head and body, to arrive after its first byte; a
/// slower one is dropped, so that a client trickling bytes holds a worker no
/// longer. The page's requests arrive in one piece.
inline constexpr std::chrono::milliseconds kRequestArrival{2000};

/// While other connections wait for a worker, a connection that has had this
/// long without a whole request (idle between requests, never having sent
/// one, or with one still arriving) and has nothing to read gives its worker
/// up and is closed. A new connection's time counts from when it was accepted
/// (or made), not from when a worker took it.
inline constexpr std::chrono::milliseconds kYieldAfter{100};

/// The HTTP library's server with bounds on what one client can hold.
///
/// - Each request's head is received whole, at most `kMaxRequestHead` bytes
///   (the library bounds each header line but not their number), before the
///   library parses it; the whole request must arrive within
///   `kRequestArrival` (the library bounds each read only).
/// - The body is framed before the library reads it: a "Content-Length" that
///   is not one plain decimal number is answered 400 and the connection
///   closed; the library reads exactly the body announced, so that no byte of
///   it is ever taken for a further request; a body over the payload limit is
///   never read (the library answers 413 from the head).
/// - A connection with nothing to read yields its worker to waiting ones after
///   `kYieldAfter`; with none waiting it may stay the keep-alive time. One
///   whose request has arrived is served, however long it was queued; one
///   that was queued longer than that without a whole request gives way as
///   soon as it has read what came.
/// - Range is ignored: the library would answer 416 to a range it cannot read
///   and build a part for every range named, thousands of copies of the page
///   from one small header.
/// - After an error reply, or a body the library left unread, the connection
///   is closed: the rest would otherwise be parsed as further requests.
/// - `close_connections` ends every connection as soon as it waits for its
///   client, so that stopping waits for no client.
class BoundedServer : public httplib::Server {
 public:
  /// Worker threads are started through `start_thread`.
  explicit BoundedServer(internal::StartThread start_thread = internal::start_thread);

  /// Starts the worker threads that the accept loop hands connections to;
  /// before `listen_after_bind`. False, with the reason, when they cannot all
  /// be started (none is then left running).
  bool start_workers(std::string* reason);

  /// After `stop`: every connection ends as soon as it waits for its client
  /// (idle, a request still arriving, a reply that is not being taken) and the
  /// ones still queued are closed unserved, so that the accept loop returns
  /// without waiting for any client. Requests being handled finish, and their
  /// replies go out to clients that take them.
  void close_connections();

 private:
  bool process_and_close_socket(socket_t sock) override;
  /// Serves the requests of one connection until it ends, errs, times out,
  /// yields or the server stops; whether the last request was served.
  bool serve(int sock);

  const internal::StartThread start_thread_;
  /// Connections accepted and not yet taken by a worker.
  std::atomic<size_t> waiting_{0};
  /// Set by `close_connections`.
  std::atomic<bool> closing_{false};
  /// Started by `start_workers`, until the accept loop takes it over.
  std::unique_ptr<internal::ConnectionPool> workers_;
};

}  // namespace av
