// One connection as the HTTP library reads it: when a connection gives its
// worker up, how a head comes in, and how much of what follows the library
// is handed. Over a socket pair, with the queue of waiting connections set by
// the test.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "frontend/bounded_server.hpp"
#include "frontend/internal/connection_stream.hpp"

namespace av::internal {
namespace {

using namespace std::chrono_literals;

class ConnectionStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    stream_.emplace(fds_[0], 5000ms, 5000ms, waiting_, closing_);
  }
  void TearDown() override {
    stream_.reset();
    for (const int fd : fds_) ::close(fd);
  }

  /// Sends `bytes` from the client's end.
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  /// What the library gets by reading until a read answers 0 or less.
  std::string read_all() {
    std::string text;
    char buffer[7];  // small, so that reads end within the buffered bytes
    for (ssize_t n; (n = stream_->read(buffer, sizeof buffer)) > 0;) text.append(buffer, n);
    return text;
  }

  ConnectionStream& stream() { return *stream_; }

  int fds_[2] = {-1, -1};
  /// Connections waiting for a worker, as the test sets it.
  std::atomic<size_t> waiting_{0};
  std::atomic<bool> closing_{false};
  std::optional<ConnectionStream> stream_;
};

TEST_F(ConnectionStreamTest, ARequestThatArrivedIsReadHoweverLongAgo) {
  // Other connections wait, and both limits passed long ago: as for a
  // connection whose request came while it was queued.
  waiting_ = 1;
  const auto past = ServerClock::now() - 10s;
  EXPECT_FALSE(stream().wait_for_request(past + 5s, past + kYieldAfter));
  send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(stream().wait_for_request(past + 5s, past + kYieldAfter));
}

TEST_F(ConnectionStreamTest, PastItsYieldPointARequestGivesWayOnlyWithNothingToRead) {
  waiting_ = 1;
  send("POST / HTTP/1.1\r\n");
  stream().begin_request(ServerClock::now());
  std::this_thread::sleep_for(kYieldAfter + 50ms);
  // The head has arrived whole meanwhile: it is read.
  send("Content-Length: 4\r\n\r\n");
  ASSERT_EQ(stream().read_head(), HeadArrival::kWhole);
  stream().allow_body(4);
  EXPECT_EQ(read_all(), "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n");
  // Its body has not: the connection gives way at once (the read fails).
  char byte;
  const auto start = ServerClock::now();
  EXPECT_LT(stream().read(&byte, 1), 0);
  EXPECT_LT(ServerClock::now() - start, kYieldAfter);
  // Once it is there, it is read.
  send("body");
  EXPECT_EQ(read_all(), "body");
}

TEST_F(ConnectionStreamTest, AHeadGoneQuietGivesWayAsItsTurnFromWhenItCameSays) {
  // A connection with one byte of a head, taken by a worker while others
  // wait: one queued long ago gives way once it has read that byte; one that
  // just came still has its turn, in which the rest of its head may come.
  const struct {
    const char* name;
    std::chrono::milliseconds came_ago;
    bool given_way_at_once;
  } cases[] = {{"queued for seconds", 10s, true}, {"just came", 0ms, false}};
  for (const auto& c : cases) {
    ConnectionStreamTest::TearDown();
    ConnectionStreamTest::SetUp();
    waiting_ = 1;
    send("G");
    stream().begin_request(ServerClock::now() - c.came_ago);
    std::thread rest([&] {
      std::this_thread::sleep_for(kYieldAfter * 4 / 5);
      send("ET / HTTP/1.1\r\n\r\n");
    });
    const HeadArrival arrival = stream().read_head();
    rest.join();
    EXPECT_EQ(arrival, c.given_way_at_once ? HeadArrival::kCutShort : HeadArrival::kWhole)
        << c.name;
  }
}

TEST_F(ConnectionStreamTest, TheLibraryIsHandedTheHeadAndAtMostTheBodyAllowed) {
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n";
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  send(head + "body" + next);
  stream().begin_request(ServerClock::now());
  ASSERT_EQ(stream().read_head(), HeadArrival::kWhole);
  EXPECT_EQ(std::string(stream().head().data(), stream().head().size()), head);
  // No body allowed: the head, then the end of the request.
  EXPECT_EQ(read_all(), head);
  EXPECT_EQ(stream().body_read(), 0u);
  stream().allow_body(4);
  EXPECT_EQ(read_all(), "body");
  EXPECT_EQ(stream().body_read(), 4u);
  // The next request starts where the body ended.
  stream().begin_request(ServerClock::now());
  ASSERT_EQ(stream().read_head(), HeadArrival::kWhole);
  EXPECT_EQ(std::string(stream().head().data(), stream().head().size()), next);
  EXPECT_EQ(read_all(), next);
}

TEST_F(ConnectionStreamTest, AHeadThatComesWholeIsChangedWhereTheLibraryReadsIt) {
  send("GET / HTTP/1.1\r\nRange: x\r\n\r\n");
  stream().begin_request(ServerClock::now());
  ASSERT_EQ(stream().read_head(), HeadArrival::kWhole);
  stream().head()[16] = 'X';
  EXPECT_EQ(read_all(), "GET / HTTP/1.1\r\nXange: x\r\n\r\n");
}

TEST_F(ConnectionStreamTest, AHeadThatDoesNotComeWholeIsTooLargeOrCutShort) {
  // One byte past the bound without the end, sent in pieces.
  const std::string line = "X-Fill: " + std::string(1000, 'a') + "\r\n";
  std::string head = "GET / HTTP/1.1\r\n";
  while (head.size() < kMaxRequestHead) head += line;
  std::thread sender([&] {
    for (size_t at = 0; at < head.size(); at += 5000) send(head.substr(at, 5000));
  });
  stream().begin_request(ServerClock::now());
  EXPECT_EQ(stream().read_head(), HeadArrival::kTooLarge);
  sender.join();

  // The same head, just within the bound, is whole.
  ConnectionStreamTest::TearDown();
  ConnectionStreamTest::SetUp();
  const std::string fits = head.substr(0, head.rfind("X-Fill", kMaxRequestHead - 2)) + "\r\n";
  ASSERT_LE(fits.size(), kMaxRequestHead);
  std::thread fits_sender([&] { send(fits); });
  stream().begin_request(ServerClock::now());
  EXPECT_EQ(stream().read_head(), HeadArrival::kWhole);
  fits_sender.join();
  EXPECT_EQ(stream().head().size(), fits.size());

  // The client ends the connection halfway.
  ConnectionStreamTest::TearDown();
  ConnectionStreamTest::SetUp();
  send("GET / HTTP/1.1\r\nHost: a\r\n");
  ::shutdown(fds_[1], SHUT_WR);
  stream().begin_request(ServerClock::now());
  EXPECT_EQ(stream().read_head(), HeadArrival::kCutShort);

  // The server stops while it waits for the rest.
  ConnectionStreamTest::TearDown();
  ConnectionStreamTest::SetUp();
  send("GET / HTTP/1.1\r\n");
  closing_ = true;
  stream().begin_request(ServerClock::now());
  EXPECT_EQ(stream().read_head(), HeadArrival::kCutShort);
}

}  // namespace
}  // namespace av::internal
