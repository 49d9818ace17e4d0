#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

#include <httplib.h>

// The serving loop below replaces the library's private one and calls its
// protected request parser, which another release may change without notice;
// src/frontend/CMakeLists.txt refuses any other release at configure time.
static_assert(std::string_view(CPPHTTPLIB_VERSION) == "0.11.4",
              "BoundedServer is written against cpp-httplib 0.11.4's private serving loop; "
              "check process_and_close_socket and process_request in the new release");

namespace av {

/// Most bytes of one request's head (request line and headers) that the local
/// server reads; a longer head is answered 400 and its connection closed.
/// The page's heads are well under 2 KiB.
inline constexpr size_t kMaxRequestHead = 64 * 1024;

/// Time for a whole request, head and body, to arrive after its first byte; a
/// slower one is dropped, so that a client trickling bytes holds a worker no
/// longer. The page's requests arrive in one piece.
inline constexpr std::chrono::milliseconds kRequestArrival{2000};

/// While other connections wait for a worker, a connection that has gone this
/// long without a whole request (idle between requests, never having sent
/// one, or with one still arriving) gives its worker up and is closed.
inline constexpr std::chrono::milliseconds kYieldAfter{100};

/// The HTTP library's server with bounds on what one client can hold.
///
/// - Each request's head is at most `kMaxRequestHead` bytes (the library
///   bounds each header line but not their number) and the whole request must
///   arrive within `kRequestArrival` (the library bounds each read only).
/// - A connection without a request yields its worker to waiting ones after
///   `kYieldAfter`; with none waiting it may stay the keep-alive time.
/// - Range is ignored: the library would build a part for every range named,
///   thousands of copies of the page from one small header.
/// - After an error reply the connection is closed: a refused request's body
///   is never read and would otherwise be parsed as further requests.
/// - `close_connections` ends every connection as soon as it waits for its
///   client, so that stopping waits for no client.
class BoundedServer : public httplib::Server {
 public:
  BoundedServer();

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

  /// Connections accepted and not yet taken by a worker.
  std::atomic<size_t> waiting_{0};
  /// Set by `close_connections`.
  std::atomic<bool> closing_{false};
};

}  // namespace av
