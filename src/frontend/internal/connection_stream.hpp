#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

namespace av::internal {

using ServerClock = std::chrono::steady_clock;

/// How long the peer of TCP socket `fd` has sent nothing: the kernel's time
/// since the last data received or, with none yet, since the connection was
/// made; 0 when unknown.
std::chrono::milliseconds quiet_time(int fd);

/// One connection's socket as the library reads its requests and writes its
/// replies:
/// - buffered, as the library reads a head a byte at a time;
/// - every wait for bytes ends at the current request's deadline and, while
///   connections wait for a worker (`waiting` above 0), once the connection
///   has had `kYieldAfter` for its request;
/// - every wait, for bytes or for room to write, ends once `closing` is set;
/// - the bytes handed out for a request's head counted up to `kMaxRequestHead`;
/// - the status of the reply written for the request noted.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout, const std::atomic<size_t>& waiting,
                   const std::atomic<bool>& closing);

  /// Waits for the first byte of a next request, at most until `idle_limit`,
  /// or only until `yield_at` while connections wait for a worker.
  bool wait_for_request(ServerClock::time_point idle_limit, ServerClock::time_point yield_at);
  /// Starts a request whose first byte is here: its head is counted afresh and
  /// all of it must arrive within `kRequestArrival`.
  void begin_request();

  bool head_too_large() const { return head_too_large_; }
  /// The status of the final reply written for the current request; 0 while
  /// none was.
  int reply_status() const { return reply_status_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  size_t buffered() const { return end_ - begin_; }
  /// Waits for bytes until `limit`, or until `yield_at` while connections wait.
  bool wait_readable(ServerClock::time_point limit, ServerClock::time_point yield_at) const;
  /// Waits for room to write until `limit`, or until the server stops.
  bool wait_writable(ServerClock::time_point limit) const;
  /// Counts head bytes handed out until the blank line that ends the head.
  void count_head(const char* bytes, size_t n);
  /// Notes the status of a reply's head at the start of `bytes`.
  void note_status(const char* bytes, size_t n);

  const int fd_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  const std::atomic<size_t>& waiting_;
  const std::atomic<bool>& closing_;
  std::array<char, 16 * 1024> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  ServerClock::time_point request_start_;
  size_t head_bytes_ = 0;
  /// How much of "\r\n\r\n" the latest head bytes match; 4 once the head ended.
  int blank_line_match_ = 0;
  bool head_too_large_ = false;
  /// Whether the next write starts a reply's head: true from the start of a
  /// request until its final (not 1xx) status line went out.
  bool awaiting_status_line_ = false;
  int reply_status_ = 0;
};

}  // namespace av::internal
