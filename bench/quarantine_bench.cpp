// Quarantine throughput: add and restore of 1 KiB and 64 MiB files, against a
// plain copy of the same file (with and without syncing it to disk), and the
// time of one add into a store whose index already lists 10,000 items. The
// store's figures include the syncs that make each step durable.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/unique_fd.hpp"
#include "quarantine/quarantine.hpp"
#include "support/numbered.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using av::test::numbered;

constexpr int kListedItems = 10'000;
constexpr int64_t kSmall = 1 << 10;
constexpr int64_t kLarge = 64 << 20;

/// A scratch folder for the run, removed at exit.
const fs::path& scratch() {
  static const av::test::TempDir dir;
  return dir.path();
}

/// A file of `size` random bytes (the same in every run) below the scratch folder.
fs::path make_sample(const std::string& name, int64_t size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  std::mt19937_64 random(static_cast<uint64_t>(size));
  for (char& c : bytes) c = static_cast<char>(random());
  const fs::path path = scratch() / name;
  if (!av::write_file(path, bytes)) std::abort();
  return path;
}

av::Threat detection() {
  av::Threat threat;
  threat.verdict = av::Verdict::Malware;
  threat.name = "Bench/Sample";
  return threat;
}

void BM_PlainCopy(benchmark::State& state) {
  const int64_t size = state.range(0);
  const bool synced = state.range(1) != 0;
  const fs::path source = make_sample(numbered("copy-source-", size), size);
  const fs::path copy = scratch() / "copy";
  for (auto _ : state) {
    fs::copy_file(source, copy);
    if (synced) {
      const av::UniqueFd fd(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
      ::fsync(fd.get());
    }
    state.PauseTiming();
    fs::remove(copy);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_PlainCopy)
    ->ArgsProduct({{kSmall, kLarge}, {0, 1}})
    ->ArgNames({"bytes", "synced"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// Adds `file` to `store` and restores it, over and over; only the add (or,
/// with `time_restore`, only the restore) runs with the clock on.
void add_restore_rounds(benchmark::State& state, av::Quarantine& store, const fs::path& file,
                        bool time_restore) {
  std::string message;
  for (auto _ : state) {
    if (time_restore) state.PauseTiming();
    const std::string id = store.add(file, detection());
    if (time_restore) {
      state.ResumeTiming();
    } else {
      state.PauseTiming();
    }
    if (id.empty() || !store.restore(id, message)) {
      state.SkipWithError("the round trip failed");
      break;
    }
    if (!time_restore) state.ResumeTiming();
  }
}

/// Add or restore throughput for a file of `state.range(0)` bytes.
void add_restore_throughput(benchmark::State& state, bool time_restore) {
  const int64_t size = state.range(0);
  const std::string tag = numbered(time_restore ? "restore-" : "add-", size);
  av::Quarantine store(scratch() / ("store-" + tag));
  add_restore_rounds(state, store, make_sample(tag, size), time_restore);
  state.SetBytesProcessed(state.iterations() * size);
}

void BM_Add(benchmark::State& state) { add_restore_throughput(state, false); }
BENCHMARK(BM_Add)
    ->Arg(kSmall)
    ->Arg(kLarge)
    ->ArgName("bytes")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Restore(benchmark::State& state) { add_restore_throughput(state, true); }
BENCHMARK(BM_Restore)
    ->Arg(kSmall)
    ->Arg(kLarge)
    ->ArgName("bytes")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// A store laid down in its on-disk format with `count` items, each with its
/// record and a small payload.
fs::path listed_store(int count) {
  const fs::path dir = scratch() / numbered("store-listed-", static_cast<uint64_t>(count));
  fs::create_directories(dir / "files");
  nlohmann::json index = nlohmann::json::array();
  for (int i = 0; i < count; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "%024x", i);
    const av::QuarantineItem item{
        id,
        numbered("/home/user/Downloads/sample-", static_cast<uint64_t>(i)),
        "Bench/Sample",
        "listed",
        std::string(64, 'a'),
        16,
        1700000000000};
    index.push_back(item.to_json());
    if (!av::write_file(dir / "files" / (item.id + ".json"), av::json_text(item.to_json(), 2)) ||
        !av::write_file(dir / "files" / (item.id + ".qf"), std::string(16, 'x'))) {
      std::abort();
    }
  }
  if (!av::write_file(dir / "index.json", av::json_text(index, 2))) std::abort();
  return dir;
}

void BM_AddWithListedItems(benchmark::State& state) {
  av::Quarantine store(listed_store(kListedItems));
  add_restore_rounds(state, store, make_sample("listed-add", kSmall), false);
  state.counters["listed"] = kListedItems;
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_AddWithListedItems)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
