#include "frontend/bounded_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "frontend/internal/connection_stream.hpp"
#include "frontend/internal/request_head.hpp"

namespace av {
namespace {

using internal::ConnectionStream;
using internal::HeadArrival;
using internal::ServerClock;

std::chrono::milliseconds to_ms(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

/// The answer to a head that the library is not given: one longer than
/// `kMaxRequestHead`, or one whose body length is in doubt.
constexpr char kBadRequest[] =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

}  // namespace

BoundedServer::BoundedServer(internal::StartThread start_thread)
    : start_thread_(std::move(start_thread)) {
  new_task_queue = [this]() -> httplib::TaskQueue* {
    // `start_workers` has run before the accept loop, which reports a failure;
    // here nothing could.
    if (!workers_) {
      std::string reason;
      if (!start_workers(&reason)) throw std::runtime_error(reason);
    }
    return workers_.release();
  };
}

bool BoundedServer::start_workers(std::string* reason) {
  workers_ = internal::ConnectionPool::start(CPPHTTPLIB_THREAD_POOL_COUNT, waiting_, reason,
                                             start_thread_);
  return workers_ != nullptr;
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
  // A new connection has had its turn since it was accepted, or since it was
  // made or its bytes last arrived when that was earlier: it waited for this
  // worker all along. Bytes that came meanwhile without making a whole request
  // have gone quiet, so while others wait it gives way as soon as it has read
  // them, and a flood of connections that each send a byte of a head costs a
  // worker next to nothing each. A used connection has been idle since its
  // last reply, and a further request's turn counts from its start.
  const auto now = ServerClock::now();
  auto idle_since = std::min(internal::ConnectionPool::current_job_queued_at().value_or(now),
                             now - internal::quiet_time(sock));
  bool ok = false;
  for (size_t left = keep_alive_max_count_;
       left > 0 && svr_sock_ != INVALID_SOCKET && !closing_.load(); --left) {
    if (!stream.wait_for_request(idle_since + keep_alive, idle_since + kYieldAfter)) break;
    const bool first_request = left == keep_alive_max_count_;
    stream.begin_request(first_request ? idle_since : ServerClock::now());
    const HeadArrival arrival = stream.read_head();
    if (arrival == HeadArrival::kCutShort) break;
    // Without the whole head, or with a body length in doubt, nothing after
    // the head could be told apart from a further request.
    const internal::BodyFraming body =
        arrival == HeadArrival::kWhole
            ? internal::body_framing(std::string_view(stream.head().data(), stream.head().size()))
            : internal::BodyFraming{.valid = false};
    if (!body.valid) {
      stream.write(kBadRequest, sizeof kBadRequest - 1);
      break;
    }
    internal::hide_ranges(stream.head());
    // A body over the limit is never read: the library answers 413 from the
    // head alone, without waiting for bytes it would only skip.
    stream.allow_body(body.length <= payload_max_length_ ? body.length : 0);
    bool closed = false;
    ok = process_request(stream, /*close_connection=*/left == 1, closed, nullptr);
    // After an error reply, or a body the route did not read (a GET's), the
    // rest of the request would only be read as further requests.
    if (!ok || closed || stream.reply_status() >= 400 || stream.body_read() < body.length) break;
    idle_since = ServerClock::now();
  }
  return ok;
}

}  // namespace av
