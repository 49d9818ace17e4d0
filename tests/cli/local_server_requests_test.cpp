// The browser mode's server against raw clients, as another local user could
// talk to it: requests that have arrived are answered while idle connections
// or a flood of connections that each send one byte crowd the server, heads whose body length is in doubt are refused before
// anything of them is served, ranges are ignored, and a body over the limit
// is refused from its head.

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/program_fixture.hpp"
#include "support/connection_flood.hpp"
#include "support/loopback_client.hpp"

namespace av::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Connections that never send a byte, each made again at once when the
/// server drops it; all closed when the object goes.
class IdleConnections {
 public:
  IdleConnections(int port, int count) : port_(port), count_(count) {
    thread_ = std::thread([this] { keep_open(); });
  }
  ~IdleConnections() {
    stop_ = true;
    thread_.join();
  }
  /// Connections the server dropped so far (each was made again).
  long dropped() const { return dropped_.load(); }

 private:
  void keep_open() {
    std::vector<int> fds(count_, -1);
    // Bounded, so that a test that never ends them cannot hang here.
    const auto end = Clock::now() + 120s;
    while (!stop_ && Clock::now() < end) {
      for (int& fd : fds) {
        if (fd >= 0) {
          char byte;
          const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
          ::close(fd);
          ++dropped_;
        }
        fd = start_loopback_connection(port_);
      }
      std::this_thread::sleep_for(10ms);
    }
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  const int port_;
  const int count_;
  std::atomic<bool> stop_{false};
  std::atomic<long> dropped_{0};
  std::thread thread_;
};

class LocalServerRequestsTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    write_settings({{"ai_enabled", false}, {"realtime", false}, {"auto_update", false}});
    write_stub("xdg-open", "exit 0\n");
    program_.emplace(program_run({"--browser"}, /*unprivileged=*/true));
    ASSERT_TRUE(program_->wait_for_output("Press Ctrl+C to quit.\n", 10s)) << program_->err();
    const std::optional<PrintedAddress> printed = printed_address(program_->out());
    ASSERT_TRUE(printed) << program_->out();
    port_ = printed->port;
    token_ = printed->token;
  }

  void TearDown() override {
    if (!program_) return;
    program_->send_signal(SIGINT);
    EXPECT_EQ(program_->wait(20s), 0) << program_->err();
  }

  /// The request line and the headers every admitted request carries, without
  /// the blank line that ends the head.
  std::string head(const std::string& method, const std::string& target) const {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           "\r\nX-AV-Token: " + token_ + "\r\n";
  }

  /// The replies to `request` sent on a new connection that the server then
  /// ends; `closed` tells whether it did within 10 s, `rest` what came after
  /// the last whole reply.
  std::vector<RawReply> replies_to(const std::string& request, bool* closed, std::string* rest) {
    const RawExchange exchange = exchange_raw(port_, request, 10s);
    *closed = exchange.closed;
    return split_replies(exchange.received, rest);
  }

  int port_ = 0;
  std::string token_;

 private:
  std::optional<CapturedProcess> program_;
};

TEST_F(LocalServerRequestsTest, RequestsThatArrivedAreAnsweredWhileIdleConnectionsCrowdIt) {
  // 150 idle connections keep the queue full. Each request is sent whole at
  // once, so it has arrived however long it waits there for a worker.
  IdleConnections idle(port_, 150);
  std::this_thread::sleep_for(1s);
  const std::string request = head("GET", "/api/state") + "Connection: close\r\n\r\n";
  std::vector<RawExchange> exchanges(30);
  std::vector<std::thread> probes;
  for (RawExchange& exchange : exchanges) {
    probes.emplace_back([&] { exchange = exchange_raw(port_, request, 20s); });
  }
  for (std::thread& probe : probes) probe.join();
  int answered = 0;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    std::string rest;
    const std::vector<RawReply> replies = split_replies(exchanges[i].received, &rest);
    if (replies.size() == 1 && replies[0].status == 200 && replies[0].body.starts_with("{")) {
      ++answered;
    } else {
      ADD_FAILURE() << "request " << i << ": " << replies.size() << " replies, rest " << rest;
    }
  }
  EXPECT_EQ(answered, 30);
  // The idle ones did give way meanwhile.
  EXPECT_GT(idle.dropped(), 0);
}

TEST_F(LocalServerRequestsTest, RequestsAreAnsweredDuringAFloodOfConnectionsThatSendAByte) {
  // 400 connections a second, each with the first byte of a head and then
  // nothing (or a byte now and then), kept open for seconds. Were each to
  // hold a worker for a while, the page's request would queue behind hundreds
  // of them for many seconds.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  const size_t held = std::min<size_t>(1500, (limit.rlim_max - 256) / 4);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  const std::string request = head("GET", "/api/state") + "Connection: close\r\n\r\n";
  const struct {
    const char* name;
    std::chrono::milliseconds trickle;
  } floods[] = {{"one byte each", 0ms}, {"then a byte every 20 ms", 20ms}};
  for (const auto& c : floods) {
    SCOPED_TRACE(c.name);
    ConnectionFlood flood(port_,
                          {.clients = 4, .per_second = 100, .trickle = c.trickle, .max_held = held});
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 3; ++i) {
      const RawExchange exchange = exchange_raw(port_, request, 5s);
      std::string rest;
      const std::vector<RawReply> replies = split_replies(exchange.received, &rest);
      ASSERT_EQ(replies.size(), 1u) << "request " << i << " unanswered during the flood: " << rest;
      EXPECT_EQ(replies[0].status, 200) << "request " << i;
      std::this_thread::sleep_for(1s);
    }
    EXPECT_GT(flood.opened(), 1000);
  }
}

TEST_F(LocalServerRequestsTest,
       AContentLengthThatIsNotOnePlainNumberIsRefusedAndEndsTheConnection) {
  // After the head comes a body of two bytes and then a whole request: a
  // server that took any number out of the header would serve something of it.
  const std::string smuggled = head("GET", "/api/state") + "\r\n";
  const struct {
    const char* name;
    std::string lines;
  } cases[] = {
      {"Letters", "Content-Length: abc\r\n"},
      {"DigitsThenLetters", "Content-Length: 2abc\r\n"},
      {"List", "Content-Length: 2, 500\r\n"},
      {"SameValueListed", "Content-Length: 2, 2\r\n"},
      {"TwoValues", "Content-Length: 2\r\nContent-Length: 500\r\n"},
      {"RepeatedOtherCase", "Content-Length: 2\r\ncontent-length: 2\r\n"},
      {"Plus", "Content-Length: +2\r\n"},
      {"Minus", "Content-Length: -2\r\n"},
      {"Hexadecimal", "Content-Length: 0x2\r\n"},
      {"Spaced", "Content-Length: 2 2\r\n"},
      {"Empty", "Content-Length: \r\n"},
      {"Escaped", "Content-Length: %32\r\n"},
      {"AboveUint64", "Content-Length: 18446744073709551618\r\n"},
      {"Overflowing", "Content-Length: 99999999999999999999999999\r\n"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"POST", "GET"}) {
      const std::string target = std::string(method) == "POST" ? "/api/scan/cancel" : "/api/state";
      bool closed = false;
      std::string rest;
      const std::vector<RawReply> replies =
          replies_to(head(method, target) + c.lines + "\r\n{}" + smuggled, &closed, &rest);
      ASSERT_EQ(replies.size(), 1u) << c.name << " " << method << ": " << rest;
      EXPECT_EQ(replies[0].status, 400) << c.name << " " << method;
      EXPECT_EQ(rest, "") << c.name << " " << method;
      EXPECT_TRUE(closed) << c.name << " " << method;
    }
  }
}

TEST_F(LocalServerRequestsTest, RangeHeadersAreIgnored) {
  bool closed = false;
  std::string rest;
  const std::vector<RawReply> page =
      replies_to(head("GET", "/") + "Connection: close\r\n\r\n", &closed, &rest);
  ASSERT_EQ(page.size(), 1u);
  ASSERT_EQ(page[0].status, 200);
  for (const char* range : {"items=0-1", "bytes=5-1", "bytes=x", "bytes=0-1", "bytes=-1,0-"}) {
    for (const char* target : {"/", "/api/state"}) {
      const std::vector<RawReply> replies =
          replies_to(head("GET", target) + "Range: " + range + "\r\nConnection: close\r\n\r\n",
                     &closed, &rest);
      ASSERT_EQ(replies.size(), 1u) << range << " " << target << ": " << rest;
      EXPECT_EQ(replies[0].status, 200) << range << " " << target;
      EXPECT_EQ(replies[0].head.find("Content-Range"), std::string::npos) << range;
      if (std::string(target) == "/") {
        EXPECT_TRUE(replies[0].body == page[0].body) << range;
      } else {
        EXPECT_TRUE(replies[0].body.starts_with("{\"elevated\":")) << replies[0].body;
      }
    }
  }
}

TEST_F(LocalServerRequestsTest, ABodyOverTheLimitIsRefusedFromItsHeadAlone) {
  // 2 MiB announced: the reply must not wait for them, nor for the 2 s that a
  // request has to arrive in.
  const std::string announced =
      head("POST", "/api/settings") + "Content-Length: " + std::to_string(2 << 20) + "\r\n\r\n";
  for (const std::string& sent : {announced, announced + std::string(64 * 1024, ' ')}) {
    const RawExchange exchange = exchange_raw(port_, sent, 10s);
    std::string rest;
    const std::vector<RawReply> replies = split_replies(exchange.received, &rest);
    ASSERT_EQ(replies.size(), 1u) << rest;
    EXPECT_EQ(replies[0].status, 413);
    EXPECT_TRUE(exchange.closed);
    EXPECT_GE(exchange.first_byte_seconds, 0);
    EXPECT_LT(exchange.first_byte_seconds, 1.0);
  }
}

}  // namespace
}  // namespace av::test
