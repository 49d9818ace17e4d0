#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <httplib.h>

namespace av::internal {

using ServerClock = std::chrono::steady_clock;

/// How long the peer of TCP socket `fd` has sent nothing: the kernel's time
/// since the last data received or, with none yet, since the connection was
/// made; 0 when unknown.
std::chrono::milliseconds quiet_time(int fd);

/// How the head of a request came in.
enum class HeadArrival {
  /// All of it is in the buffer (`ConnectionStream::head`).
  kWhole,
  /// `kMaxRequestHead` bytes came without its end.
  kTooLarge,
  /// The connection ended, the time for the request ran out, the connection
  /// gave way to waiting ones, or the server stops.
  kCutShort,
};

/// One connection's socket as the library reads its requests and writes its
/// replies:
/// - buffered, as the library reads a head a byte at a time;
/// - a request's head received whole before the library reads any of it, so
///   that it can be checked (and changed) first;
/// - the library handed that head and then at most the body allowed for the
///   request: what it asks beyond reads as the end of the request, so that no
///   byte of the next request is ever taken for this one's body;
/// - every wait for bytes ends at the current request's deadline and, while
///   connections wait for a worker (`waiting` above 0), once the request's
///   turn (`kYieldAfter` from the time `begin_request` is given) is over and
///   no bytes are there to read;
/// - every wait, for bytes or for room to write, ends once `closing` is set;
/// - the status of the reply written for the request noted.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout, const std::atomic<size_t>& waiting,
                   const std::atomic<bool>& closing);

  /// Waits for the first byte of a next request, at most until `idle_limit`,
  /// or only until `yield_at` while connections wait for a worker. Bytes that
  /// have arrived, however long ago, end the wait at once.
  bool wait_for_request(ServerClock::time_point idle_limit, ServerClock::time_point yield_at);
  /// Starts a request whose first byte is here: all of it must arrive within
  /// `kRequestArrival`; no body is allowed yet. Its turn on the worker counts
  /// from `turn_from`, which may lie in the past.
  void begin_request(ServerClock::time_point turn_from);
  /// Receives the current request's head whole, without handing any of it to
  /// the library.
  HeadArrival read_head();
  /// The head that `read_head` received whole, where the library will read
  /// it; it may be changed in place before the library's first read.
  std::span<char> head() { return {buffer_.data() + begin_, head_size_}; }
  /// Lets the library read `length` bytes of body after the head.
  void allow_body(uint64_t length) { body_allowed_ = length; }
  /// Bytes of body that the library has read of the current request.
  uint64_t body_read() const { return handed_out_ > head_size_ ? handed_out_ - head_size_ : 0; }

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
  /// Waits for bytes within the current request's time, giving way as
  /// `wait_readable` does.
  bool wait_for_bytes() const;
  /// Waits for bytes until `limit`, or until `yield_at` while connections wait
  /// and none have arrived.
  bool wait_readable(ServerClock::time_point limit, ServerClock::time_point yield_at) const;
  /// Waits for room to write until `limit`, or until the server stops.
  bool wait_writable(ServerClock::time_point limit) const;
  /// Waits as `wait_for_bytes` and appends what arrived to the buffer: what
  /// `recv` answered (0 at the end of the connection), or -1 when the wait
  /// ended first.
  ssize_t receive();
  /// Notes the status of a reply's head at the start of `bytes`.
  void note_status(const char* bytes, size_t n);

  const int fd_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  const std::atomic<size_t>& waiting_;
  const std::atomic<bool>& closing_;
  /// Room for a whole head and a receive after it.
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  ServerClock::time_point request_start_;
  /// From when the current request gives way to waiting connections.
  ServerClock::time_point yield_at_;
  /// Size of the current request's head; 0 until `read_head` received it.
  size_t head_size_ = 0;
  uint64_t body_allowed_ = 0;
  /// Bytes of the current request handed to the library, head and body.
  uint64_t handed_out_ = 0;
  /// Whether the next write starts a reply's head: true from the start of a
  /// request until its final (not 1xx) status line went out.
  bool awaiting_status_line_ = false;
  int reply_status_ = 0;
};

}  // namespace av::internal
