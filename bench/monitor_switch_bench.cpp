// Latency of GET "/api/state" on the loopback server while real-time
// protection is switched, as the page polls it meanwhile:
//   - on, over a watch tree of 100,000 folders (the inotify monitor watches
//     every folder before the switch returns, up to its 5 s bound);
//   - off, while a detection report copies a large file into the quarantine
//     (the stop waits for the report).
// Printed per switch: its duration, the number of state requests under way
// during it, and their p50, p99 and longest time. The application acts as a
// user and its monitor is held to inotify also as root, so it watches only the
// bench's own folder. AV_BENCH_FOLDERS and AV_BENCH_COPY_MIB change the sizes.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "app/app.hpp"
#include "bench_util.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "frontend/local_server.hpp"
#include "realtime/realtime.hpp"
#include "realtime/realtime_test_access.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int env_number(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value ? std::atoi(value) : fallback;
}

/// An owner on folders of its own, serving the page's API, with real time
/// off, the watch folder `tree` and automatic quarantine on.
struct Rig {
  Rig() {
    for (const char* folder : {"data", "program", "run", "tmp", "tree", "files"}) {
      fs::create_directories(root / folder);
    }
    av::AppEnvironment env;
    env.data_dir = root / "data";
    env.program_dir = root / "program";
    env.run_dir = root / "run";
    env.temp_dir = root / "tmp";
    env.elevated = false;
    av::write_file(env.data_dir / "settings.json",
                   av::json_text({{"realtime", false},
                                  {"watch_paths", {(root / "tree").string()}},
                                  {"schedule", "off"},
                                  {"auto_update", false},
                                  {"ai_enabled", false}}));
    app = std::make_unique<av::App>(env);
    av::RealtimeTestAccess::inotify_only(*app->realtime);
    app->start(false, false);
    server = std::make_unique<av::LocalServer>(*app);
    started = server->start() && app->owner;
  }
  ~Rig() {
    server->stop();
    app->shutdown();
  }

  av::test::TempDir root;
  av::test::ScopedEnv data{"AV_DATA_DIR", (root / "data").string()};
  av::test::ScopedEnv home{"HOME", root.path().string()};
  av::test::ScopedEnv update_server{"AV_SERVER", "http://127.0.0.1:1"};
  std::unique_ptr<av::App> app;
  std::unique_ptr<av::LocalServer> server;
  bool started = false;
};

/// Polls GET "/api/state" on one keep-alive connection, as the page does,
/// noting when each request was sent and how long it took.
class StatePoller {
 public:
  explicit StatePoller(const av::LocalServer& server)
      : thread_([this, port = server.port(), token = server.token()] {
          httplib::Client client("127.0.0.1", port);
          client.set_keep_alive(true);
          client.set_read_timeout(120, 0);
          const httplib::Headers headers = {{"X-AV-Token", token}};
          while (!stop_) {
            const Clock::time_point sent = Clock::now();
            const httplib::Result result = client.Get("/api/state", headers);
            if (!result || result->status != 200) ++failures_;
            samples_.push_back({sent, Clock::now()});
          }
        }) {}

  /// Stops and answers how long each request that was under way at some
  /// moment between `from` and `to` took, in ms.
  std::vector<double> stop(Clock::time_point from, Clock::time_point to) {
    stop_ = true;
    thread_.join();
    std::vector<double> ms;
    for (const auto& [sent, answered] : samples_) {
      if (answered >= from && sent <= to) {
        ms.push_back(std::chrono::duration<double, std::milli>(answered - sent).count());
      }
    }
    std::sort(ms.begin(), ms.end());
    return ms;
  }
  int failures() const { return failures_; }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::pair<Clock::time_point, Clock::time_point>> samples_;
  int failures_ = 0;
  std::thread thread_;
};

double percentile(const std::vector<double>& sorted_ms, double fraction) {
  if (sorted_ms.empty()) return -1;
  return sorted_ms[static_cast<size_t>(fraction * static_cast<double>(sorted_ms.size() - 1))];
}

/// Polls the state around `switch_monitor` and sets the counters.
template <class Switch>
void measure(benchmark::State& state, Rig& rig, Switch switch_monitor) {
  StatePoller poller(*rig.server);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Clock::time_point from = Clock::now();
  switch_monitor();
  const Clock::time_point to = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<double> ms = poller.stop(from, to);
  state.counters["switch_ms"] = std::chrono::duration<double, std::milli>(to - from).count();
  state.counters["state_requests"] = static_cast<double>(ms.size());
  state.counters["state_p50_ms"] = percentile(ms, 0.50);
  state.counters["state_p99_ms"] = percentile(ms, 0.99);
  state.counters["state_max_ms"] = ms.empty() ? -1 : ms.back();
  state.counters["failed"] = poller.failures();
}

void BM_StateWhileSwitchingOnOverManyFolders(benchmark::State& state) {
  Rig rig;
  if (!rig.started) {
    state.SkipWithError("cannot start the server or take ownership");
    return;
  }
  const int folders = env_number("AV_BENCH_FOLDERS", 100'000);
  const int per_group = 1000;
  for (int i = 0; i < folders; ++i) {
    fs::create_directories(rig.root / "tree" / std::to_string(i / per_group) /
                           std::to_string(i % per_group));
  }
  std::ifstream limit("/proc/sys/fs/inotify/max_user_watches");
  double watch_limit = -1;
  limit >> watch_limit;
  for (auto _ : state) {
    measure(state, rig, [&] { rig.app->set_realtime(true); });
    rig.app->set_realtime(false);
  }
  state.counters["folders"] = folders;
  state.counters["max_user_watches"] = watch_limit;
}
BENCHMARK(BM_StateWhileSwitchingOnOverManyFolders)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_StateWhileSwitchingOffDuringAQuarantineCopy(benchmark::State& state) {
  Rig rig;
  if (!rig.started) {
    state.SkipWithError("cannot start the server or take ownership");
    return;
  }
  const int mib = env_number("AV_BENCH_COPY_MIB", 1024);
  const fs::path large = rig.root / "files" / "large.bin";
  {
    // Real data: a sparse file would read its holes faster than a disk.
    std::ofstream out(large, std::ios::binary);
    const std::string block(1 << 20, 'A');
    for (int i = 0; i < mib; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const fs::path payloads = rig.root / "data" / "quarantine" / "files";
  for (auto _ : state) {
    rig.app->set_realtime(true);
    av::Threat threat;
    threat.path = large.string();
    threat.verdict = av::Verdict::Malware;
    threat.name = "Bench.Large";
    av::RealtimeTestAccess::report_detached(*rig.app->realtime, threat.path, threat, false);
    // The copy has begun once its payload appears in the store.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (fs::is_empty(payloads) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    measure(state, rig, [&] { rig.app->set_realtime(false); });
  }
  state.counters["copy_mib"] = mib;
  state.counters["quarantined"] = static_cast<double>(rig.app->quarantine_list().size());
}
BENCHMARK(BM_StateWhileSwitchingOffDuringAQuarantineCopy)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
