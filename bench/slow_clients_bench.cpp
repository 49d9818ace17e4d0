// The program in browser mode while other clients hold connections to its
// server: 8 that trickle a request head (one byte every 3 s) and 100 idle ones
// that send nothing, each reconnecting at once when the server drops it.
// Meanwhile GET "/api/state" as the page sends it, every 250 ms for 12 s, on a
// new connection each time and on one keep-alive client: p50 and max of the
// answer times and the requests left unanswered. The keep-alive client sends
// a request again, once, when its connection turns out closed, as a browser
// does (the server closes idle connections while others wait); counted.
// Then SIGINT with those clients still connected: the seconds until the
// program has ended. The program runs on a temporary data folder with real
// time off, as the unprivileged user when this runs as root.

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "browser_program.hpp"
#include "support/loopback_client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTrickling = 8;
constexpr auto kTrickleStep = 3s;
constexpr int kIdle = 100;
constexpr auto kProbeStep = 250ms;
constexpr auto kProbeTime = 12s;

/// Whether the server is done with `fd`: it closed it, reset it, or answered
/// (it closes a connection after an error reply).
bool dropped(int fd) {
  char buffer[512];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

/// The trickling and idle clients, each on a thread of its own kind; every
/// connection the server drops is made again at once.
class HostileClients {
 public:
  explicit HostileClients(int port) : port_(port) {
    threads_.emplace_back([this] { trickle(); });
    threads_.emplace_back([this] { idle(); });
  }
  ~HostileClients() { stop(); }

  void stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  /// Connections the server dropped and the clients made again.
  long reconnects() const { return reconnects_.load(); }

 private:
  /// Connects `fd` again when it is closed or the server dropped it.
  void keep_connected(int& fd) {
    if (fd >= 0 && !dropped(fd)) return;
    if (fd >= 0) {
      ::close(fd);
      ++reconnects_;
    }
    fd = av::test::open_loopback_connection(port_);
  }

  void trickle() {
    const std::string head = "GET /api/state HTTP/1.1\r\nX-Fill: " + std::string(4000, 'a');
    std::vector<int> fds(kTrickling, -1);
    std::vector<size_t> sent(kTrickling, 0);
    auto next_byte = Clock::now();
    while (!stop_) {
      for (int i = 0; i < kTrickling; ++i) {
        const int before = fds[i];
        keep_connected(fds[i]);
        if (fds[i] != before) sent[i] = 0;
        // A new connection gets its first byte at once, then one a step.
        if (fds[i] >= 0 && (sent[i] == 0 || Clock::now() >= next_byte)) {
          ::send(fds[i], head.data() + sent[i] % head.size(), 1, MSG_NOSIGNAL);
          ++sent[i];
        }
      }
      if (Clock::now() >= next_byte) next_byte = Clock::now() + kTrickleStep;
      std::this_thread::sleep_for(10ms);
    }
    for (const int fd : fds) ::close(fd);
  }

  void idle() {
    std::vector<int> fds(kIdle, -1);
    while (!stop_) {
      for (int& fd : fds) keep_connected(fd);
      std::this_thread::sleep_for(10ms);
    }
    for (const int fd : fds) ::close(fd);
  }

  const int port_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reconnects_{0};
  std::vector<std::thread> threads_;
};

/// Answer times in milliseconds, and how many requests got none.
struct Probe {
  std::vector<double> ms;
  int failed = 0;

  void add(const httplib::Result& result, Clock::time_point sent) {
    if (!result || result->status != 200) {
      ++failed;
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
  }
  double at(double fraction) {
    if (ms.empty()) return -1;
    std::sort(ms.begin(), ms.end());
    return ms[static_cast<size_t>(fraction * static_cast<double>(ms.size() - 1))];
  }
};

void BM_StateAndQuitWithSlowAndIdleClients(benchmark::State& state) {
  for (auto _ : state) {
    BrowserProgram browser;
    if (!browser.started()) {
      state.SkipWithError("the program did not start");
      return;
    }
    av::test::CapturedProcess& program = browser.process();
    const int port = browser.port();
    const httplib::Headers token = {{"X-AV-Token", browser.token()}};

    HostileClients clients(port);
    std::this_thread::sleep_for(2s);  // every worker is taken before the first probe
    Probe fresh;
    Probe kept;
    int kept_retries = 0;
    httplib::Client keep_alive("127.0.0.1", port);
    keep_alive.set_keep_alive(true);
    keep_alive.set_read_timeout(60s);
    const auto probe_end = Clock::now() + kProbeTime;
    while (Clock::now() < probe_end) {
      httplib::Client once("127.0.0.1", port);
      once.set_read_timeout(60s);
      auto sent = Clock::now();
      fresh.add(once.Get("/api/state", token), sent);
      sent = Clock::now();
      httplib::Result reply = keep_alive.Get("/api/state", token);
      if (!reply) {
        ++kept_retries;
        reply = keep_alive.Get("/api/state", token);
      }
      kept.add(reply, sent);
      std::this_thread::sleep_for(kProbeStep);
    }

    const auto quit = Clock::now();
    program.send_signal(SIGINT);
    const int status = program.wait(120s);
    const double quit_s = std::chrono::duration<double>(Clock::now() - quit).count();
    clients.stop();

    state.counters["new_conn_p50_ms"] = fresh.at(0.5);
    state.counters["new_conn_max_ms"] = fresh.at(1);
    state.counters["new_conn_failed"] = fresh.failed;
    state.counters["keep_alive_p50_ms"] = kept.at(0.5);
    state.counters["keep_alive_max_ms"] = kept.at(1);
    state.counters["keep_alive_failed"] = kept.failed;
    state.counters["keep_alive_retried"] = kept_retries;
    state.counters["dropped_by_server"] = static_cast<double>(clients.reconnects());
    state.counters["quit_s"] = quit_s;
    state.counters["exit_status"] = status;
  }
}
BENCHMARK(BM_StateAndQuitWithSlowAndIdleClients)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
