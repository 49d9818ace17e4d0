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
#include "frontend/internal/request_head.hpp"

namespace av::internal {
namespace {

using std::chrono::milliseconds;

/// How often a wait looks whether other connections wait for a worker and
/// whether the server stops.
constexpr milliseconds kWaitStep{20};

/// Room in the buffer beyond a whole head: the most that one receive takes in
/// while a head is still arriving, and what the body is read in.
constexpr size_t kReceiveSize = 16 * 1024;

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
      closing_(closing),
      buffer_(kMaxRequestHead + kReceiveSize) {}

bool ConnectionStream::wait_readable(ServerClock::time_point limit,
                                     ServerClock::time_point yield_at) const {
  // In steps, so that a connection that comes to wait meanwhile, or the
  // server's stop, is noticed.
  for (;;) {
    const auto now = ServerClock::now();
    if (now >= limit || closing_.load()) return false;
    // Only a connection with nothing to read gives its worker up: bytes that
    // came while it waited for the worker are a request to answer.
    if (now >= yield_at && waiting_.load() > 0) return poll_for(fd_, POLLIN, milliseconds(0));
    if (poll_for(fd_, POLLIN, std::min(kWaitStep, std::chrono::ceil<milliseconds>(limit - now)))) {
      return true;
    }
  }
}

bool ConnectionStream::wait_for_request(ServerClock::time_point idle_limit,
                                        ServerClock::time_point yield_at) {
  // A connection whose request arrived while it was queued has been quiet
  // since, and would count as idle beyond both limits.
  return buffered() > 0 || poll_for(fd_, POLLIN, milliseconds(0)) ||
         wait_readable(idle_limit, yield_at);
}

void ConnectionStream::begin_request(ServerClock::time_point turn_from) {
  request_start_ = ServerClock::now();
  yield_at_ = turn_from + kYieldAfter;
  head_size_ = 0;
  body_allowed_ = 0;
  handed_out_ = 0;
  awaiting_status_line_ = true;
  reply_status_ = 0;
}

HeadArrival ConnectionStream::read_head() {
  size_t searched = 0;
  for (;;) {
    const std::string_view bytes(buffer_.data() + begin_, std::min(buffered(), kMaxRequestHead));
    head_size_ = request_head_size(bytes, searched);
    if (head_size_ > 0) return HeadArrival::kWhole;
    if (bytes.size() >= kMaxRequestHead) return HeadArrival::kTooLarge;
    searched = bytes.size();
    if (receive() <= 0) return HeadArrival::kCutShort;
  }
}

bool ConnectionStream::wait_for_bytes() const {
  const auto limit = std::min(ServerClock::now() + read_timeout_, request_start_ + kRequestArrival);
  return wait_readable(limit, yield_at_);
}

bool ConnectionStream::is_readable() const { return buffered() > 0 || wait_for_bytes(); }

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

ssize_t ConnectionStream::receive() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (buffer_.size() - end_ < kReceiveSize) {
    // What is kept across receives is a head still arriving, shorter than
    // `kMaxRequestHead`: at the front it leaves `kReceiveSize` free.
    std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    if (!wait_for_bytes()) return -1;
    // Never blocking in the kernel: a wakeup without bytes waits again.
    const ssize_t n = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
    if (n > 0) end_ += static_cast<size_t>(n);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
  }
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  const uint64_t left = head_size_ + body_allowed_ - handed_out_;
  if (size == 0 || left == 0) return 0;
  if (buffered() == 0) {
    if (const ssize_t n = receive(); n <= 0) return n;
  }
  const auto n = static_cast<size_t>(std::min<uint64_t>({size, buffered(), left}));
  std::memcpy(ptr, buffer_.data() + begin_, n);
  begin_ += n;
  handed_out_ += n;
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

void ConnectionStream::note_status(const char* bytes, size_t n) {
  // A reply's head goes out in one write; an interim "100 Continue" comes
  // before the final one.
  const int status = reply_status_of(bytes, n);
  if (status >= 100 && status < 200) return;
  awaiting_status_line_ = false;
  reply_status_ = status;
}

}  // namespace av::internal
