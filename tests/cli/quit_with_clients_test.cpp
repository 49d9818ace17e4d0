// Quitting the browser mode while another local user holds connections to its
// server: trickling requests and idle connections must not delay the end.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "cli/program_fixture.hpp"
#include "support/loopback_client.hpp"

namespace av::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// More than the server's worker threads, so that some wait in its queue.
constexpr int kTrickling = 12;
constexpr int kIdle = 4;
/// Each trickling connection sends one byte this often: every read is quick,
/// and the request never ends.
constexpr auto kTrickleStep = 500ms;

/// Connections that trickle a request head that never ends, each one
/// reconnecting when the server drops it, and idle ones that send nothing;
/// all closed when the object goes.
class HostileClients {
 public:
  explicit HostileClients(int port) : port_(port) {
    for (int i = 0; i < kIdle; ++i) idle_.push_back(open_loopback_connection(port));
    thread_ = std::thread([this] { trickle(); });
  }
  ~HostileClients() {
    stop_ = true;
    thread_.join();
    for (const int fd : idle_) ::close(fd);
  }

 private:
  void trickle() {
    const std::string head = "GET /api/state HTTP/1.1\r\nX-Fill: " + std::string(1000, 'a');
    std::vector<int> fds(kTrickling, -1);
    std::vector<size_t> sent(kTrickling, 0);
    // Bounded, so that a server that never drops them cannot hold the test.
    const auto end = Clock::now() + 60s;
    while (!stop_ && Clock::now() < end) {
      for (int i = 0; i < kTrickling; ++i) {
        if (fds[i] < 0) {
          fds[i] = open_loopback_connection(port_);
          sent[i] = 0;
        }
        if (fds[i] >= 0 &&
            ::send(fds[i], head.data() + sent[i] % head.size(), 1, MSG_NOSIGNAL) != 1) {
          ::close(fds[i]);
          fds[i] = -1;
        }
        ++sent[i];
      }
      std::this_thread::sleep_for(kTrickleStep);
    }
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  const int port_;
  std::vector<int> idle_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(ProgramTest, QuitEndsTheBrowserModePromptlyWhileClientsHoldConnections) {
  write_settings({{"ai_enabled", false}, {"realtime", false}, {"auto_update", false}});
  write_stub("xdg-open", "exit 0\n");
  const struct {
    const char* name;
    int signal;  // 0: POST "/api/quit"
  } cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"quit route", 0}};
  for (const auto& c : cases) {
    CapturedProcess program(program_run({"--browser"}, true));
    ASSERT_TRUE(program.wait_for_output("Press Ctrl+C to quit.\n", 10s)) << program.err();
    const std::optional<PrintedAddress> printed = printed_address(program.out());
    ASSERT_TRUE(printed) << program.out();
    HostileClients clients(printed->port);
    std::this_thread::sleep_for(1s);

    const auto start = Clock::now();
    if (c.signal != 0) {
      program.send_signal(c.signal);
    } else {
      httplib::Client client("127.0.0.1", printed->port);
      const auto quit = client.Post("/api/quit?t=" + printed->token);
      ASSERT_TRUE(quit) << c.name;
      EXPECT_EQ(quit->status, 200) << c.name;
    }
    // Before, the server waited 5 s per trickled byte and as long as the
    // clients kept trickling.
    EXPECT_EQ(program.wait(20s), 0) << c.name << ": " << program.err();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_LT(seconds, 5) << c.name;
  }
}

}  // namespace
}  // namespace av::test
