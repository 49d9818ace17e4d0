// Loading the largest feed the reader accepts (16,000,000 entries) and lookups
// per second against it. Prints load time and the process's peak memory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_util.hpp"
#include "foundation/endian.hpp"
#include "scan/signature_db.hpp"

namespace {

constexpr uint32_t kEntries = 16'000'000;
constexpr uint32_t kNames = 1000;

std::filesystem::path feed_path() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() /
             ("corvelane-bench-feed-" + std::to_string(::getpid()) + ".avsg");
    std::string feed("AVSG1\0\0\0", 8);
    av::append_le<uint64_t>(feed, 1700000000);
    av::append_le<uint32_t>(feed, kEntries);
    av::append_le<uint32_t>(feed, kNames);
    for (uint32_t i = 0; i < kNames; ++i) {
      const std::string name = "Bench.Malware." + std::to_string(i);
      av::append_le<uint16_t>(feed, static_cast<uint16_t>(name.size()));
      feed += name;
    }
    feed.reserve(feed.size() + size_t{kEntries} * 12);
    const uint64_t step = UINT64_MAX / kEntries;
    for (uint32_t i = 0; i < kEntries; ++i) {
      av::append_le<uint64_t>(feed, step * i);
      av::append_le<uint32_t>(feed, i % kNames);
    }
    std::ofstream(p, std::ios::binary).write(feed.data(), static_cast<std::streamsize>(feed.size()));
    std::atexit([] { std::filesystem::remove(feed_path()); });
    return p;
  }();
  return path;
}

void BM_LoadLargestFeed(benchmark::State& state) {
  const auto path = feed_path();
  for (auto _ : state) {
    av::SignatureDB db;
    std::string reason;
    if (!db.load(path, &reason)) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(db.count());
  }
  state.counters["entries"] = kEntries;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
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
BENCHMARK(BM_Lookup)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
