// The program in browser mode under a flood of connections from another local
// user: 4 clients each open up to 500 connections a second and send the first
// byte of a request head on each, then nothing (or, with a trickle, one more
// byte every 20 ms), each keeping its 4000 newest open. After 2 s of it, GET "/api/state" as the page sends it,
// on a new connection, 3 times a second apart: the seconds each answer took,
// from before the connection was made (-1: none within 12 s). Run as root, the program runs as the unprivileged
// user. AV_BENCH_PROGRAM names another build to measure instead.

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "browser_program.hpp"
#include "support/connection_flood.hpp"
#include "support/loopback_client.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kSamples = 3;
/// Connections each flood client keeps open: with the 4 clients, most of the
/// file descriptors a process may have here (see `raise_descriptor_limit`).
constexpr size_t kHeldPerClient = 4000;

/// Lets this process, and the program it starts, open as many descriptors as
/// the hard limit allows.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void BM_StateDuringConnectionFlood(benchmark::State& state) {
  const auto trickle = std::chrono::milliseconds(state.range(0));
  raise_descriptor_limit();
  for (auto _ : state) {
    BrowserProgram browser;
    if (!browser.started()) {
      state.SkipWithError("the program did not start");
      return;
    }
    const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(browser.port()) + "\r\nX-AV-Token: " +
                                browser.token() + "\r\nConnection: close\r\n\r\n";
    av::test::ConnectionFlood flood(browser.port(), {.trickle = trickle, .max_held = kHeldPerClient});
    std::this_thread::sleep_for(2s);
    double worst = 0;
    for (int i = 0; i < kSamples; ++i) {
      // From before the connection is made: a connection the listen queue had
      // no room for waits for its client's retry.
      const auto sent = std::chrono::steady_clock::now();
      const av::test::RawExchange exchange = av::test::exchange_raw(browser.port(), request, 12s);
      const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
      std::string rest;
      const auto replies = av::test::split_replies(exchange.received, &rest);
      const bool answered = replies.size() == 1 && replies[0].status == 200;
      const double seconds = answered ? took : -1;
      state.counters["answer_" + std::to_string(i + 1) + "_s"] = seconds;
      worst = seconds < 0 || worst < 0 ? -1 : std::max(worst, seconds);
      std::this_thread::sleep_for(1s);
    }
    state.counters["worst_s"] = worst;
    state.counters["flood_connections"] = static_cast<double>(flood.opened());
    flood.stop();
  }
}
BENCHMARK(BM_StateDuringConnectionFlood)
    ->ArgName("trickle_ms")
    ->Arg(0)
    ->Arg(20)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
