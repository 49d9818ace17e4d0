#include "support/connection_flood.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <string>

#include "support/loopback_client.hpp"

namespace av::test {
namespace {

using Clock = std::chrono::steady_clock;

/// The bytes the connections send, one at a time: a head that never ends.
const std::string kHead = "GET /api/state HTTP/1.1\r\nX-Fill: " + std::string(4000, 'a');

/// One held connection and how far it got with the head.
struct Held {
  int fd;
  size_t sent = 0;
  Clock::time_point next_byte;
};

/// Sends the connection's next byte; a connection still being made (or one
/// the server dropped) just sends nothing.
void send_next_byte(Held& held) {
  if (::send(held.fd, kHead.data() + held.sent % kHead.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1)
    ++held.sent;
}

}  // namespace

ConnectionFlood::ConnectionFlood(int port, Options options) : port_(port), options_(options) {
  for (int i = 0; i < options_.clients; ++i) threads_.emplace_back([this] { flood(); });
}

void ConnectionFlood::stop() {
  stop_ = true;
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void ConnectionFlood::flood() {
  std::deque<Held> held;
  const auto start = Clock::now();
  long made = 0;
  while (!stop_) {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    for (; made < static_cast<long>(elapsed * options_.per_second) && !stop_; ++made) {
      const int fd = start_loopback_connection(port_);
      if (fd < 0) continue;
      ++opened_;
      held.push_back({fd, 0, now + options_.trickle});
      send_next_byte(held.back());
      if (held.size() > options_.max_held) {
        ::close(held.front().fd);
        held.pop_front();
      }
    }
    // The first byte again where the connection was not made yet; then the
    // trickle.
    for (Held& connection : held) {
      if (connection.sent == 0) {
        send_next_byte(connection);
      } else if (options_.trickle.count() > 0 && now >= connection.next_byte) {
        send_next_byte(connection);
        connection.next_byte = now + options_.trickle;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (const Held& connection : held) ::close(connection.fd);
}

}  // namespace av::test
