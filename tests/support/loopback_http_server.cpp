/*
 * Serves canned HTTP replies from one background thread, which waits for a connection, answers it
 * and closes it before accepting the next. The constructor opens the listener and a stop pipe
 * before it starts that thread; the destructor writes to the pipe, joins the thread and then
 * closes the descriptors. The waits for input poll the pipe as well, so a silent client does not
 * hold up shutdown. The recorded request heads are shared with the test's thread under a mutex.
 */
#include "support/loopback_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace av::test {
namespace {

/// Largest request head read; curl's are a few hundred bytes.
constexpr size_t kMaxRequestHead = 64 * 1024;
/// How long a connection may stay silent before the server drops it.
constexpr int kIdleMs = 10'000;
/// Extra body bytes announced but never sent by a stalling reply.
constexpr size_t kStallMissingBytes = 1000;

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Port 0 lets the system pick a free port. The returned socket is bound but not listening, and the
// caller must close it.
int bind_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // One send may take just part of the bytes, so the loop resumes at `done`. Without
    // MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE and by default end the test
    // process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

/// Waits until `fd` is readable; false when the stop pipe fired or time ran out.
bool wait_readable(int fd, int stop_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    // The stop pipe wins when both descriptors are ready.
    return n > 0 && fds[1].revents == 0;
  }
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(std::map<std::string, HttpReply> routes)
    : routes_(std::move(routes)) {
  listener_ = bind_loopback(0);
  int ends[2];
  if (listener_ < 0 || ::listen(listener_, 16) != 0 || ::pipe2(ends, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "cannot start the loopback HTTP server";
    return;
  }
  stop_read_ = ends[0];
  stop_write_ = ends[1];
  port_ = bound_port(listener_);
  // Started last, because the thread reads the descriptors set above without a lock.
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  if (stop_write_ >= 0) {
    // Nothing reads this byte, so the pipe stays readable: it ends a wait inside `answer` and then
    // the next one in `serve`.
    const char byte = 1;
    (void)!::write(stop_write_, &byte, 1);
  }
  // The thread may still be polling the descriptors until it is joined, so they are closed after
  // this.
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, stop_read_, stop_write_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string LoopbackHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::serve() {
  for (;;) {
    if (!wait_readable(listener_, stop_read_, -1)) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    answer(connection);
    ::close(connection);
  }
}

void LoopbackHttpServer::answer(int connection) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    // A client that never finishes its request must not hold the server.
    if (head.size() > kMaxRequestHead || !wait_readable(connection, stop_read_, kIdleMs)) return;
    char buffer[4096];
    const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  head.resize(head.find("\r\n\r\n"));
  {
    // Recorded before the reply goes out, so a client that has its reply finds its request in
    // `requests()`.
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
  }

  // Request line: "GET /path HTTP/1.1".
  const size_t path_start = head.find(' ') + 1;
  const size_t path_end = head.find(' ', path_start);
  // "GET /a HTTP/1.1" gives start 4 and end 6, hence "/a". The lookup is exact, so a query string
  // counts as part of the path.
  const std::string path = head.substr(path_start, path_end - path_start);
  auto found = routes_.find(path);
  const HttpReply reply =
      found != routes_.end() ? found->second : HttpReply{404, "not found", "", false};

  // A stalling 5-byte body is announced as 1005 bytes, which keeps the client waiting for the
  // rest.
  const size_t announced = reply.body.size() + (reply.stall ? kStallMissingBytes : 0);
  std::string response =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) +
      "\r\nContent-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n";
  if (!reply.location.empty()) response += "Location: " + reply.location + "\r\n";
  response += "\r\n" + reply.body;
  if (!send_all(connection, response)) return;
  if (reply.stall) {
    // Hold until the client hangs up (readable at end of stream) or the server stops.
    wait_readable(connection, stop_read_, -1);
  }
}

uint16_t closed_loopback_port() {
  const int fd = bind_loopback(0);
  if (fd < 0) return 0;
  const uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

}  // namespace av::test
