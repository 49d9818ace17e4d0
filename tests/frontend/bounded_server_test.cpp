// What one client may cost the local server: slow and idle connections, the
// stop, Range, refused requests that bring a body, over-long heads, bodies
// framed by their length alone, and workers that cannot all be started.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/files.hpp"
#include "frontend/api_fixture.hpp"
#include "frontend/bounded_server.hpp"

namespace av::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The server's worker threads (the library's default count).
const size_t kWorkers = CPPHTTPLIB_THREAD_POOL_COUNT;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

/// Whether the server ended the connection within `timeout` (0: by now):
/// reading meets the end, or a reset, first. Reply bytes are read over.
bool closed_within(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return false;
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
  }
}

/// Reads one reply off a keep-alive connection: its head and the body that
/// "Content-Length" announces; empty when none came whole.
std::string read_one_reply(int fd) {
  std::string text;
  char byte;
  while (text.find("\r\n\r\n") == std::string::npos) {
    if (::recv(fd, &byte, 1, 0) != 1) return "";
    text += byte;
  }
  const size_t at = text.find("Content-Length: ");
  size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
  std::string body(length, '\0');
  for (size_t got = 0; got < length;) {
    const ssize_t n = ::recv(fd, body.data() + got, length - got, 0);
    if (n <= 0) return "";
    got += static_cast<size_t>(n);
  }
  return text + body;
}

class BoundedServerTest : public ApiTest {
 protected:
  std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
  std::string state_request() const {
    return "GET /api/state HTTP/1.1\r\n" + host() + "X-AV-Token: " + token + "\r\n\r\n";
  }

  /// A keep-alive connection that has had one request answered, or none.
  int open_connection(bool used) {
    const int fd = connect_loopback(port);
    EXPECT_GE(fd, 0);
    if (used) {
      EXPECT_TRUE(send_all(fd, state_request()));
      EXPECT_EQ(read_one_reply(fd).rfind("HTTP/1.1 200 ", 0), 0u);
    }
    return fd;
  }

  /// GET "/api/state" on a new connection: the time its answer took, or -1
  /// when none came.
  double state_answer_seconds() {
    httplib::Client probe("127.0.0.1", port);
    probe.set_read_timeout(60s);
    const auto start = Clock::now();
    const httplib::Result result = probe.Get("/api/state", with_token());
    if (!result || result->status != 200) return -1;
    return seconds_since(start);
  }
};

TEST_F(BoundedServerTest, ATricklingRequestIsDroppedAtItsTimeBound) {
  // One byte every 300 ms: each read is quick, so only a bound on the whole
  // request ends it. The body is one that the server reads without a token.
  const struct {
    const char* name;
    std::string sent_at_once;
    std::string trickled;
  } cases[] = {
      {"Head", "G", "ET /api/state HTTP/1.1\r\n" + host() + "X-Fill: " + std::string(200, 'a')},
      {"Body", "POST / HTTP/1.1\r\n" + host() + "Content-Length: 200\r\n\r\n",
       std::string(200, 'b')},
  };
  for (const auto& c : cases) {
    const int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    bool closed = !send_all(fd, c.sent_at_once);
    for (size_t i = 0; !closed && i < c.trickled.size() && seconds_since(start) < 20; ++i) {
      closed = !send_all(fd, c.trickled.substr(i, 1)) || closed_within(fd, 300ms);
    }
    const double held = seconds_since(start);
    ::close(fd);
    EXPECT_TRUE(closed) << c.name << ": still open after " << held << " s";
    EXPECT_LT(held, std::chrono::duration<double>(kRequestArrival).count() + 3) << c.name;
  }
}

TEST_F(BoundedServerTest, IdleConnectionsGiveWayToAWaitingRequest) {
  // Three connections for every worker, each without a request: fresh ones
  // that never send one, and used ones idle after their first. Held for the
  // keep-alive time (5 s) each, they would keep the probe waiting for seconds.
  for (const bool used : {false, true}) {
    std::vector<int> idle;
    for (size_t i = 0; i < 3 * kWorkers; ++i) idle.push_back(open_connection(used));
    const double answer = state_answer_seconds();
    EXPECT_GE(answer, 0) << "used " << used;
    EXPECT_LT(answer, 3) << "used " << used;
    size_t closed = 0;
    for (const int fd : idle) {
      closed += closed_within(fd, 100ms) ? 1 : 0;
      ::close(fd);
    }
    // The ones that held the workers were closed to make room.
    EXPECT_GE(closed, kWorkers) << "used " << used;
  }
}

TEST_F(BoundedServerTest, ALoneIdleConnectionKeepsTheKeepAliveTime) {
  // Yielding happens only to waiting connections: a quiet page keeps its
  // connection, new or used, for more than a moment.
  for (const bool used : {false, true}) {
    const int fd = open_connection(used);
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(send_all(fd, state_request())) << "used " << used;
    EXPECT_EQ(read_one_reply(fd).rfind("HTTP/1.1 200 ", 0), 0u) << "used " << used;
    ::close(fd);
  }
}

TEST_F(BoundedServerTest, StopClosesEveryConnectionAtOnce) {
  // Fewer connections than workers, so none yields to another: fresh and used
  // idle ones (the keep-alive time is 5 s) and ones whose head is still
  // arriving (2 s).
  std::vector<int> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(open_connection(false));
    open.push_back(open_connection(true));
    open.push_back(open_connection(false));
    EXPECT_TRUE(send_all(open.back(), "GET /api/state HTTP/1.1\r\n" + host()));
  }
  ASSERT_LT(open.size(), kWorkers);
  std::this_thread::sleep_for(300ms);  // every connection is with a worker
  const auto start = Clock::now();
  server->stop();
  const double stop_seconds = seconds_since(start);
  EXPECT_LT(stop_seconds, 1);
  for (const int fd : open) {
    EXPECT_TRUE(closed_within(fd, 1s));
    ::close(fd);
  }
}

TEST_F(BoundedServerTest, RangeIsIgnored) {
  // A header of 8 KiB naming the whole page 2,700 times would otherwise be
  // answered with 2,700 copies of it.
  std::string many = "bytes=0-";
  while (many.size() + 3 < 8100) many += ",0-";
  const std::string page = read_file(std::filesystem::path(AV_PAGE_SOURCE));
  const struct {
    std::string target;
    std::string range;
    std::string token;
  } cases[] = {
      {"/", many, ""},
      {"/", "bytes=0-9", ""},
      {"/", "bytes=0-9,20-29", ""},
      {"/api/state", "bytes=0-0,1-1", "X-AV-Token: " + token + "\r\n"},
      // Ranges the library cannot read, which it answered 416.
      {"/", "items=0-1", ""},
      {"/", "bytes=5-1", ""},
      {"/", "bytes=x", ""},
      {"/api/state", "bytes=x", "X-AV-Token: " + token + "\r\n"},
  };
  for (const auto& c : cases) {
    const RawReply reply =
        raw_request(port, "GET " + c.target + " HTTP/1.1\r\n" + host() + c.token +
                              "Range: " + c.range + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 200) << c.target << " " << c.range.substr(0, 20);
    EXPECT_EQ(reply.head.find("Content-Range"), std::string::npos) << reply.head.substr(0, 300);
    EXPECT_EQ(reply.head.find("multipart"), std::string::npos) << reply.head.substr(0, 300);
    if (c.target == "/") {
      // Compared whole without printing: a failure here may be megabytes.
      EXPECT_EQ(reply.body.size(), page.size()) << c.range.substr(0, 20);
      EXPECT_TRUE(reply.body == page) << c.range.substr(0, 20);
    } else {
      EXPECT_TRUE(parse_json(reply.body).is_object()) << reply.body.substr(0, 200);
    }
  }
}

TEST_F(BoundedServerTest, ARefusedRequestEndsItsConnectionUnreadBodyAndAll) {
  // Each refusal comes before its body is read; what follows on the connection
  // is a request the server would answer. It must never be.
  const std::string smuggled = "GET / HTTP/1.1\r\n" + host() + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  const std::string with_token = "X-AV-Token: " + token + "\r\n";
  const struct {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"NoToken", "POST /api/settings HTTP/1.1\r\n" + host() + length, 403},
      {"OtherHost", "POST /api/settings HTTP/1.1\r\nHost: evil.example\r\n" + length, 403},
      {"Chunked",
       "POST /api/settings HTTP/1.1\r\n" + host() + with_token + "Transfer-Encoding: chunked\r\n",
       411},
      {"Compressed",
       "POST /api/settings HTTP/1.1\r\n" + host() + with_token + "Content-Encoding: gzip\r\n" +
           length,
       415},
  };
  for (const auto& c : cases) {
    const RawReply reply = raw_request(port, c.head + "\r\n" + smuggled);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.body.find("HTTP/1.1"), std::string::npos) << c.name << ": " << reply.body;
    EXPECT_NE(reply.head.find("\r\nConnection: close\r\n"), std::string::npos)
        << c.name << ": " << reply.head;
  }
}

TEST_F(BoundedServerTest, AnOverlongHeadIsAnswered400) {
  // The library answers a header line over its own limit with 400 but leaves
  // a request line cut off at the head bound unanswered.
  const std::string long_text(kMaxRequestHead + 4096, 'a');
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"RequestLine", "GET /" + long_text + " HTTP/1.1\r\n" + host() + "\r\n"},
      {"HeaderLine", "GET / HTTP/1.1\r\n" + host() + "X-Fill: " + long_text + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const RawReply reply = raw_request(port, c.request);
    EXPECT_EQ(reply.status, 400) << c.name;
  }
}

TEST_F(BoundedServerTest, ABodyIsReadAsItsLengthSaysAndNeverAsAFurtherRequest) {
  // Each request is followed by one that the server would answer; what the
  // first one's head says decides whether it is a body, a request, or refused.
  const std::string next = "GET /api/state HTTP/1.1\r\n" + host() + "X-AV-Token: " + token +
                           "\r\nConnection: close\r\n\r\n";
  const std::string with_token = "X-AV-Token: " + token + "\r\n";
  const std::string length = "Content-Length: " + std::to_string(next.size()) + "\r\n";
  const std::string close = "Connection: close\r\n";
  const struct {
    const char* name;
    std::string head;
    std::vector<int> statuses;
  } cases[] = {
      // A GET's body is not read: answered, then the connection ends.
      {"GetWithBody", "GET /api/state HTTP/1.1\r\n" + host() + with_token + length, {200}},
      // Without a length there is no body: the next request is served, at once.
      {"PostWithoutLength", "POST /api/scan/cancel HTTP/1.1\r\n" + host() + with_token, {200, 200}},
      {"PostWithLength",
       "POST /api/scan/cancel HTTP/1.1\r\n" + host() + with_token + length + close,
       {200}},
      // A length on a line that ends in a bare "\n", which the library skips.
      {"LengthOnBareLfLine",
       "POST /api/scan/cancel HTTP/1.1\r\n" + host() + with_token + close +
           "Content-Length: " + std::to_string(next.size()) + "\n",
       {200}},
      {"LengthInDoubt",
       "POST /api/scan/cancel HTTP/1.1\r\n" + host() + with_token + "Content-Length: 1x\r\n",
       {400}},
      {"SpaceBeforeColon",
       "POST /api/scan/cancel HTTP/1.1\r\n" + host() + with_token + "Content-Length : 3\r\n",
       {400}},
  };
  for (const auto& c : cases) {
    const RawExchange exchange = exchange_raw(port, c.head + "\r\n" + next, 10s);
    std::string rest;
    const std::vector<RawReply> replies = split_replies(exchange.received, &rest);
    std::vector<int> statuses;
    for (const RawReply& reply : replies) statuses.push_back(reply.status);
    EXPECT_EQ(statuses, c.statuses) << c.name;
    EXPECT_EQ(rest, "") << c.name;
    EXPECT_TRUE(exchange.closed) << c.name;
    // Nothing waited for bytes that were never to come.
    EXPECT_LT(exchange.first_byte_seconds, 1.0) << c.name;
  }
}

TEST_F(BoundedServerTest, AHeadEndsWhereTheLibraryEndsIt) {
  // The library skips lines that end in a bare "\n": the head ends at the
  // first "\r\n" line, also after such a line, and not at "\n\n".
  const std::string start =
      "GET /api/state HTTP/1.1\r\n" + host() + "X-AV-Token: " + token + "\r\nConnection: close\r\n";
  const RawExchange after_bare_lf = exchange_raw(port, start + "X-A: b\n\r\n", 10s);
  const std::vector<RawReply> replies = split_replies(after_bare_lf.received, nullptr);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 200);
  // "\n\n" ends nothing: no reply before the rest comes (the request's time
  // runs out).
  const RawExchange double_lf = exchange_raw(port, start + "X-A: b\n\n", 500ms);
  EXPECT_EQ(double_lf.received, "");
  EXPECT_FALSE(double_lf.closed);
}

TEST_F(BoundedServerTest, ABodyOverTheLimitIsRefusedFromItsHead) {
  const std::string head = "POST /api/settings HTTP/1.1\r\n" + host() + "X-AV-Token: " + token +
                           "\r\nContent-Length: " + std::to_string(2 << 20) + "\r\n\r\n";
  const RawExchange exchange = exchange_raw(port, head + "{\"a\":", 10s);
  const std::vector<RawReply> replies = split_replies(exchange.received, nullptr);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].status, 413);
  EXPECT_TRUE(exchange.closed);
  // Not after the time a request has to arrive in.
  EXPECT_LT(exchange.first_byte_seconds,
            std::chrono::duration<double>(kRequestArrival).count() / 2);
}

TEST_F(ApiTest, AServerWhoseWorkersCannotAllStartFailsToStart) {
  // The third worker thread cannot be made: the two started are joined and
  // the start fails with the reason, leaving nothing bound.
  int starts = 0;
  LocalServer failing(*app, [&starts](std::function<void()> body) {
    if (++starts == 3) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    return std::thread(std::move(body));
  });
  std::string reason;
  EXPECT_FALSE(failing.start(&reason));
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(failing.port(), 0);
  EXPECT_EQ(reason.rfind("its worker threads could not be started (", 0), 0u) << reason;
}

/// A bare server whose "/hold" route keeps its worker until released, and
/// whose "/answer" route answers at once.
class HeldWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Get("/hold", [this](const httplib::Request&, httplib::Response& response) {
      std::unique_lock lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait_for(lock, 30s, [this] { return released_; });
      response.set_content("held", "text/plain");
    });
    server_.Get("/answer", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("answered", "text/plain");
    });
    std::string reason;
    ASSERT_TRUE(server_.start_workers(&reason)) << reason;
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    accept_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    // The library builds tables on its first request; ThreadSanitizer, which
    // does not see inside the library, would take a first request on several
    // workers at once for a race on them.
    const int first = send_request("GET /answer HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(read_one_reply(first).rfind("HTTP/1.1 200 ", 0), 0u);
  }

  void TearDown() override {
    release();
    server_.stop();
    server_.close_connections();
    if (accept_.joinable()) accept_.join();
    for (const int fd : open_) ::close(fd);
  }

  /// A new connection that has sent `request` whole.
  int send_request(const std::string& request) {
    const int fd = connect_loopback(port_);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(send_all(fd, request));
    open_.push_back(fd);
    return fd;
  }

  /// Waits until `count` requests hold their workers.
  bool held(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_ >= count; });
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  int port_ = 0;
  std::vector<int> open_;

 private:
  BoundedServer server_;
  std::thread accept_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t held_ = 0;
  bool released_ = false;
};

TEST_F(HeldWorkersTest, ARequestThatArrivedWhileQueuedIsAnsweredHoweverLongItWaited) {
  // Every worker is held; the request comes whole and waits in the queue,
  // behind it connections that send nothing. When the workers come free, it
  // has been quiet far longer than an idle connection may be while others
  // wait, but its bytes are there.
  for (size_t i = 0; i < kWorkers; ++i) {
    send_request("GET /hold HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  }
  ASSERT_TRUE(held(kWorkers));
  const int waiting = send_request("GET /answer HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  // More than the workers, so that some still wait when it is taken.
  for (size_t i = 0; i < 3 * kWorkers; ++i) send_request("");
  std::this_thread::sleep_for(3 * kYieldAfter);
  release();
  const std::string reply = read_one_reply(waiting);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply;
  EXPECT_TRUE(reply.ends_with("answered")) << reply;
}

TEST_F(BoundedServerTest, PageNamesAnIconThatNeedsNoRequest) {
  // Without one the browser asks for "/favicon.ico" on every load, and its
  // 404 is an error in the console.
  const httplib::Result page = client->Get("/");
  ASSERT_TRUE(page);
  const size_t head_end = page->body.find("</head>");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_NE(page->body.substr(0, head_end).find(R"(<link rel="icon" href="data:,">)"),
            std::string::npos);
}

}  // namespace
}  // namespace av::test
