#include "frontend/bounded_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace av {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds to_ms(time_t sec, time_t usec) {
  return std::chrono::milliseconds(sec * 1000 + usec / 1000);
}

/// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), at most
/// `timeout`; a signal does not cut the wait short.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready > 0) return (entry.revents & events) != 0 && (entry.revents & POLLERR) == 0;
    if (ready == 0 || errno != EINTR) return false;
  }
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

/// One connection's socket as the library reads its requests: buffered (the
/// library reads a head a byte at a time), every wait bounded by the server's
/// timeouts, and the bytes handed out for the current request's head counted
/// up to `kMaxRequestHead`. The head ends at its blank line ("\r\n\r\n"); the
/// body that follows is bounded by the library's payload limit.
class HeadBoundedStream final : public httplib::Stream {
 public:
  HeadBoundedStream(int fd, std::chrono::milliseconds read_timeout,
                    std::chrono::milliseconds write_timeout)
      : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  /// Starts counting the head of the next request.
  void begin_request() {
    head_bytes_ = 0;
    blank_line_match_ = 0;
  }
  bool head_too_large() const { return head_too_large_; }

  /// Waits, at most `timeout`, for the first byte of a next request.
  bool wait_for_request(std::chrono::milliseconds timeout) const {
    return buffered() > 0 || wait_for(fd_, POLLIN, timeout);
  }

  bool is_readable() const override { return wait_for_request(read_timeout_); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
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

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, ::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, ::getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  size_t buffered() const { return end_ - begin_; }

  /// Counts head bytes handed out until the blank line that ends the head.
  void count_head(const char* bytes, size_t n) {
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

  const int fd_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  std::array<char, 16 * 1024> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t head_bytes_ = 0;
  /// How much of "\r\n\r\n" the latest head bytes match; 4 once the head ended.
  int blank_line_match_ = 0;
  bool head_too_large_ = false;
};

}  // namespace

bool BoundedServer::process_and_close_socket(socket_t sock) {
  HeadBoundedStream stream(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                           to_ms(write_timeout_sec_, write_timeout_usec_));
  const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
  bool ok = false;
  for (size_t left = keep_alive_max_count_;
       left > 0 && svr_sock_ != INVALID_SOCKET && stream.wait_for_request(keep_alive); --left) {
    stream.begin_request();
    bool closed = false;
    ok = process_request(stream, /*close_connection=*/left == 1, closed, nullptr);
    // The rest of an oversized head would only be read as further requests.
    if (!ok || closed || stream.head_too_large()) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace av
