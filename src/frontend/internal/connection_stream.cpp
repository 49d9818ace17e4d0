#include "frontend/internal/connection_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frontend/bounded_server.hpp"

namespace av::internal {
namespace {

using std::chrono::milliseconds;

/// How often a wait looks whether other connections wait for a worker and
/// whether the server stops.
constexpr milliseconds kWaitStep{20};

/// Waits until `fd` reports `events`, an error or a hangup (which the next
/// read or write then meets), at most `timeout`; false when the time ran out.
/// A signal does not cut the wait short.
bool poll_for(int fd, short events, milliseconds timeout) {
  const auto deadline = ServerClock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - ServerClock::now());
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

/// The status of the reply head at the start of `bytes` ("HTTP/1.1 NNN ...");
/// 0 when they start no reply head.
int reply_status_of(const char* bytes, size_t n) {
  static constexpr char kStatusLine[] = "HTTP/1.1 ";
  constexpr size_t kPrefix = sizeof kStatusLine - 1;
  if (n < kPrefix + 3 || std::memcmp(bytes, kStatusLine, kPrefix) != 0) return 0;
  int status = 0;
  for (size_t i = kPrefix; i < kPrefix + 3; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return 0;
    status = status * 10 + (bytes[i] - '0');
  }
  return status;
}

/// The address text and port of a socket's end, as `getsockname` or
/// `getpeername` (`name_of`) describes it; empty and 0 when unknown.
template <typename NameOf>
void address_of(int fd, NameOf name_of, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ip.clear();
  port = 0;
  if (name_of(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) ip = text;
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) ip = text;
    port = ntohs(v6->sin6_port);
  }
}

}  // namespace

milliseconds quiet_time(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return milliseconds(0);
  return milliseconds(info.tcpi_last_data_recv);
}

ConnectionStream::ConnectionStream(int fd, milliseconds read_timeout, milliseconds write_timeout,
                                   const std::atomic<size_t>& waiting,
                                   const std::atomic<bool>& closing)
    : fd_(fd),
      read_timeout_(read_timeout),
      write_timeout_(write_timeout),
      waiting_(waiting),
      closing_(closing) {}

bool ConnectionStream::wait_readable(ServerClock::time_point limit,
                                     ServerClock::time_point yield_at) const {
  // In steps, so that a connection that comes to wait meanwhile, or the
  // server's stop, is noticed.
  for (;;) {
    const auto now = ServerClock::now();
    if (now >= limit || closing_.load() || (now >= yield_at && waiting_.load() > 0)) return false;
    if (poll_for(fd_, POLLIN, std::min(kWaitStep, std::chrono::ceil<milliseconds>(limit - now)))) {
      return true;
    }
  }
}

bool ConnectionStream::wait_for_request(ServerClock::time_point idle_limit,
                                        ServerClock::time_point yield_at) {
  return buffered() > 0 || wait_readable(idle_limit, yield_at);
}

void ConnectionStream::begin_request() {
  request_start_ = ServerClock::now();
  head_bytes_ = 0;
  blank_line_match_ = 0;
  awaiting_status_line_ = true;
  reply_status_ = 0;
}

bool ConnectionStream::is_readable() const {
  if (buffered() > 0) return true;
  const auto limit = std::min(ServerClock::now() + read_timeout_, request_start_ + kRequestArrival);
  return wait_readable(limit, request_start_ + kYieldAfter);
}

bool ConnectionStream::is_writable() const {
  return wait_writable(ServerClock::now() + write_timeout_);
}

bool ConnectionStream::wait_writable(ServerClock::time_point limit) const {
  // A reply still goes out while the server stops, unless the client does
  // not take it.
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(limit - ServerClock::now());
    if (poll_for(fd_, POLLOUT, std::clamp(left, milliseconds(0), kWaitStep))) return true;
    if (ServerClock::now() >= limit || closing_.load()) return false;
  }
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  if (size == 0) return 0;
  const bool in_head = blank_line_match_ < 4;
  if (in_head && head_bytes_ >= kMaxRequestHead) {
    head_too_large_ = true;
    return -1;
  }
  if (buffered() == 0) {
    if (!is_readable()) return -1;
    ssize_t n;
    do {
      n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return n;
    begin_ = 0;
    end_ = static_cast<size_t>(n);
  }
  size_t n = std::min(size, buffered());
  if (in_head) n = std::min(n, kMaxRequestHead - head_bytes_);
  std::memcpy(ptr, buffer_.data() + begin_, n);
  begin_ += n;
  if (in_head) count_head(ptr, n);
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  if (awaiting_status_line_) note_status(ptr, size);
  // All of it or nothing within the write timeout: the library writes a
  // reply's head in one call and does not look at a short count there. Never
  // blocking in the kernel, so that the server's stop is noticed.
  const auto limit = ServerClock::now() + write_timeout_;
  for (size_t sent = 0; sent < size;) {
    if (!wait_writable(limit)) return -1;
    const ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  address_of(fd_, ::getpeername, ip, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  address_of(fd_, ::getsockname, ip, port);
}

void ConnectionStream::count_head(const char* bytes, size_t n) {
  static constexpr char kBlankLine[] = "\r\n\r\n";
  for (size_t i = 0; i < n && blank_line_match_ < 4; ++i) {
    ++head_bytes_;
    if (bytes[i] == kBlankLine[blank_line_match_]) {
      ++blank_line_match_;
    } else {
      blank_line_match_ = bytes[i] == '\r' ? 1 : 0;
    }
  }
}

void ConnectionStream::note_status(const char* bytes, size_t n) {
  // A reply's head goes out in one write; an interim "100 Continue" comes
  // before the final one.
  const int status = reply_status_of(bytes, n);
  if (status >= 100 && status < 200) return;
  awaiting_status_line_ = false;
  reply_status_ = status;
}

}  // namespace av::internal
