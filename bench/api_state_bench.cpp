// Latency of GET "/api/state" on the loopback server of the desktop mode, with
// 64 clients at once, each on its own keep-alive connection: p50 and p99 of
// the request time and the requests answered per second. The application is
// started one-shot on a temporary data folder with no feed and no models.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/app.hpp"
#include "bench_util.hpp"
#include "frontend/local_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr int kClients = 64;
constexpr int kRequestsPerClient = 200;

/// A data folder and home of their own, removed at the end.
struct BenchFolder {
  av::test::TempDir root;
  av::test::ScopedEnv data{"AV_DATA_DIR", (root / "data").string()};
  av::test::ScopedEnv home{"HOME", root.path().string()};
  av::test::ScopedEnv server{"AV_SERVER", "http://127.0.0.1:1"};
};

double percentile(std::vector<double>& sorted_ms, double fraction) {
  const size_t at = static_cast<size_t>(fraction * static_cast<double>(sorted_ms.size() - 1));
  return sorted_ms[at];
}

void BM_StateWith64KeepAliveClients(benchmark::State& state) {
  BenchFolder folder;
  av::App app;
  app.start(/*background=*/false, /*oneshot=*/true);
  av::LocalServer server(app);
  if (!server.start()) {
    state.SkipWithError("cannot bind the server");
    return;
  }
  std::vector<double> latencies_ms;
  double seconds = 0;
  int failures = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per_client(kClients);
    std::vector<int> failed(kClients, 0);
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        httplib::Client client("127.0.0.1", server.port());
        client.set_keep_alive(true);
        const httplib::Headers headers = {{"X-AV-Token", server.token()}};
        for (int i = 0; i < kRequestsPerClient; ++i) {
          const auto sent = std::chrono::steady_clock::now();
          const httplib::Result result = client.Get("/api/state", headers);
          const auto answered = std::chrono::steady_clock::now();
          if (!result || result->status != 200) ++failed[c];
          per_client[c].push_back(
              std::chrono::duration<double, std::milli>(answered - sent).count());
        }
      });
    }
    for (std::thread& client : clients) client.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int c = 0; c < kClients; ++c) {
      latencies_ms.insert(latencies_ms.end(), per_client[c].begin(), per_client[c].end());
      failures += failed[c];
    }
  }
  server.stop();
  app.shutdown();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  state.counters["p50_ms"] = percentile(latencies_ms, 0.50);
  state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
  state.counters["max_ms"] = latencies_ms.back();
  state.counters["requests_per_s"] = static_cast<double>(latencies_ms.size()) / seconds;
  state.counters["failed"] = failures;
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_StateWith64KeepAliveClients)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
