#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace av::test {

/// A blocking TCP connection to 127.0.0.1:`port`, closed by the caller; -1
/// when it cannot be made.
int open_loopback_connection(int port);

/// A non-blocking TCP connection to 127.0.0.1:`port` under way, not waited
/// for (a connect may wait a second when the listen queue is full); closed by
/// the caller; -1 when it cannot be begun.
int start_loopback_connection(int port);

/// One HTTP reply as read off a raw connection.
struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
};

/// The HTTP/1.1 replies at the start of `bytes`, one after another, each a
/// head and the body that its "Content-Length" announces (none without one);
/// what follows the last whole reply goes to `rest`.
std::vector<RawReply> split_replies(const std::string& bytes, std::string* rest);

/// What a server sent back on a connection of its own.
struct RawExchange {
  /// Every byte received.
  std::string received;
  /// Whether the server ended the connection (its end, or a reset) before
  /// the time ran out.
  bool closed = false;
  /// Seconds from the send to the first byte received; -1 when none came.
  double first_byte_seconds = -1;
};

/// Sends `request` as it is on a new connection to 127.0.0.1:`port`, then
/// reads until the server ends the connection or `timeout` passes. A send that
/// the server cuts short (it may close before it has read everything) is not
/// a failure: what it answered is what counts.
RawExchange exchange_raw(int port, const std::string& request, std::chrono::milliseconds timeout);

}  // namespace av::test
