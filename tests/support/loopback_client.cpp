/*
 * Talks to a server on the loopback address over plain sockets, without an HTTP library in
 * between. One opener waits for the connection and the other returns while it may still be in
 * progress. exchange_raw sends a request and collects raw bytes until the peer closes or time runs
 * out. split_replies can then cut such bytes into replies by their Content-Length.
 */
#include "support/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace av::test {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

/// The value of the header `name` ("Content-Length") in a reply head; empty
/// when it has none.
std::string header_value(const std::string& head, const std::string& name) {
  // The leading line break ties the match to the start of a header line, so a longer name ending
  // in the same word does not match. Case must match too.
  const std::string key = "\r\n" + name + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  // The last header has no line break after it, as the head is cut before the blank line. The
  // search then gives npos, and the huge count makes substr run to the end.
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace

int open_loopback_connection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int start_loopback_connection(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS is the usual result on a non-blocking socket. The descriptor returned may not be
  // connected yet, and the attempt can still fail later.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<RawReply> split_replies(const std::string& bytes, std::string* rest) {
  std::vector<RawReply> replies;
  size_t at = 0;
  for (;;) {
    const size_t head_end = bytes.find("\r\n\r\n", at);
    // Twelve characters are the nine of the prefix plus a three-digit status, so the substr below
    // gets all three digits.
    if (bytes.compare(at, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos ||
        head_end - at < 12) {
      break;
    }
    RawReply reply;
    reply.head = bytes.substr(at, head_end - at);
    const std::string status = reply.head.substr(9, 3);
    if (!std::all_of(status.begin(), status.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      break;
    }
    reply.status = std::stoi(status);
    const std::string length_text = header_value(reply.head, "Content-Length");
    const size_t length = length_text.empty() ? 0 : std::stoul(length_text);
    const size_t body_start = head_end + 4;
    // A body not fully received ends the loop with at still on its head, so the whole partial
    // reply goes to rest. With a 34-byte head and a length of 5, the body starts at 38 and the
    // next reply at 43.
    if (bytes.size() - body_start < length) break;
    reply.body = bytes.substr(body_start, length);
    replies.push_back(std::move(reply));
    at = body_start + length;
  }
  if (rest) *rest = bytes.substr(at);
  return replies;
}

RawExchange exchange_raw(int port, const std::string& request, std::chrono::milliseconds timeout) {
  RawExchange exchange;
  const int fd = open_loopback_connection(port);
  if (fd < 0) return exchange;
  const auto start = Clock::now();
  const auto deadline = start + timeout;
  size_t sent = 0;
  char buffer[16 * 1024];
  for (;;) {
    // Rounding up keeps a remainder under one millisecond from counting as zero and ending the
    // exchange early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // POLLOUT is asked for only while bytes remain to be sent; an idle socket is nearly always
    // writable, and poll would return at once in a busy loop.
    pollfd entry{fd, static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        // Only the first chunk sets this time, which starts after the connection is made.
        if (exchange.received.empty())
          exchange.first_byte_seconds = seconds_between(start, Clock::now());
        exchange.received.append(buffer, static_cast<size_t>(n));
        continue;
      }
      // End of stream and a hard error both count as closed; running out of time leaves the loop
      // without setting it.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        exchange.closed = true;
        break;
      }
    }
    if ((entry.revents & POLLOUT) && sent < request.size()) {
      const ssize_t n =
          ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The server may close before it has read it all; its answer still counts.
      if (n > 0) sent += static_cast<size_t>(n);
      // Counting the request as fully sent stops further sends while the loop goes on reading.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) sent = request.size();
    }
  }
  ::close(fd);
  return exchange;
}

}  // namespace av::test
