#include "frontend/bounded_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include "frontend/internal/connection_pool.hpp"
#include "frontend/internal/connection_stream.hpp"

namespace av {
namespace {

using internal::ConnectionStream;
using internal::ServerClock;

std::chrono::milliseconds to_ms(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

/// The answer to a head longer than `kMaxRequestHead` that the library left
/// unanswered (a request line that long).
constexpr char kHeadTooLarge[] =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

}  // namespace

BoundedServer::BoundedServer() {
  new_task_queue = [this] {
    return new internal::ConnectionPool(CPPHTTPLIB_THREAD_POOL_COUNT, waiting_);
  };
}

void BoundedServer::close_connections() { closing_.store(true); }

bool BoundedServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  if (!closing_.load()) {
    try {
      ok = serve(sock);
    } catch (...) {
      // The connection ends; the worker serves on.
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

bool BoundedServer::serve(int sock) {
  ConnectionStream stream(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                          to_ms(write_timeout_sec_, write_timeout_usec_), waiting_, closing_);
  const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
  // A new connection has been idle since it was made, also while it waited
  // for this worker; a used one since its last reply.
  auto idle_since = ServerClock::now() - internal::quiet_time(sock);
  bool ok = false;
  for (size_t left = keep_alive_max_count_;
       left > 0 && svr_sock_ != INVALID_SOCKET && !closing_.load(); --left) {
    if (!stream.wait_for_request(idle_since + keep_alive, idle_since + kYieldAfter)) break;
    stream.begin_request();
    bool closed = false;
    ok = process_request(stream, /*close_connection=*/left == 1, closed,
                         [](httplib::Request& request) { request.ranges.clear(); });
    if (stream.head_too_large() && stream.reply_status() == 0) {
      stream.write(kHeadTooLarge, sizeof kHeadTooLarge - 1);
    }
    // After an error reply the rest of the request (an unread body, the rest
    // of an oversized head) would only be read as further requests.
    if (!ok || closed || stream.head_too_large() || stream.reply_status() >= 400) break;
    idle_since = ServerClock::now();
  }
  return ok;
}

}  // namespace av
