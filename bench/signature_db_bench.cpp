// Loading the largest feed the reader accepts (16,000,000 entries): load time
// and the peak resident memory of the load against the size of the table it
// builds; lookups per second against it, from one and from several threads.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "bench_util.hpp"
#include "scan/signature_db.hpp"
#include "support/temp_dir.hpp"

namespace {

constexpr uint32_t kEntries = 16'000'000;
constexpr uint32_t kNames = 1000;

/// The feed file, written on first use into a folder that `main` removes.
const std::filesystem::path* g_feed = nullptr;
std::unique_ptr<av::test::TempDir>* g_dir = nullptr;

const std::filesystem::path& feed_path() {
  if (!g_feed) {
    *g_dir = std::make_unique<av::test::TempDir>();
    static std::filesystem::path path;
    path = **g_dir / "largest.avsg";
    if (!write_bench_feed(path, kEntries, kNames)) std::fprintf(stderr, "cannot write %s\n", path.c_str());
    g_feed = &path;
  }
  return *g_feed;
}

/// Bytes the table keeps for a feed: keys, name indexes and the names' texts.
double table_mib(const av::SignatureDB::Data& data) {
  double bytes = static_cast<double>(data.keys.capacity() * sizeof(uint64_t) +
                                     data.name_index.capacity() * sizeof(uint32_t));
  for (const std::string& name : data.names) bytes += static_cast<double>(sizeof(std::string) + name.capacity());
  return bytes / 1048576.0;
}

void BM_LoadLargestFeed(benchmark::State& state) {
  const auto& path = feed_path();
  double growth = 0, table = 0, seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const bool reset = reset_peak_rss();
    const double base = current_rss_mib();
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    av::SignatureDB db;
    std::string reason;
    if (!db.load(path, &reason)) state.SkipWithError(reason.c_str());
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    growth = reset ? peak_rss_mib() - base : -1;
    if (const auto data = db.snapshot()) table = table_mib(*data);
    state.ResumeTiming();
  }
  state.counters["entries"] = kEntries;
  state.counters["load_s"] = seconds;
  state.counters["table_MiB"] = table;
  state.counters["load_peak_MiB"] = growth;
  state.counters["peak_per_table"] = table > 0 ? growth / table : -1;
}
BENCHMARK(BM_LoadLargestFeed)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Lookup(benchmark::State& state) {
  static av::SignatureDB db;
  static const bool loaded = db.load(feed_path(), nullptr);
  if (!loaded) {
    state.SkipWithError("feed did not load");
    return;
  }
  std::mt19937_64 random(state.thread_index());
  uint8_t digest[32] = {};
  std::string name;
  for (auto _ : state) {
    const uint64_t key = random();
    for (int i = 0; i < 8; ++i) digest[i] = static_cast<uint8_t>(key >> (56 - 8 * i));
    benchmark::DoNotOptimize(db.lookup(digest, name));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup)->Threads(1)->Threads(2)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Owned here, so the feed is removed on every way out of the run.
  std::unique_ptr<av::test::TempDir> dir;
  g_dir = &dir;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
