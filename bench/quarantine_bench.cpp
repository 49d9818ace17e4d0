// Quarantine throughput: add and restore of 1 KiB and 64 MiB files, against a
// plain copy of the same file (with and without syncing it to disk); the time
// of an add into stores that already hold 0, 1,000, 10,000 and 50,000 items,
// which should stay about the same; and the time of 20,000 adds in a row, as
// a flood of detected files asks of real time. The store's figures include
// the syncs that make each step durable, so run it where TMPDIR is on the
// disk whose figures you want (a tmpfs syncs nothing).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.hpp"
#include "foundation/encoding.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/sha256.hpp"
#include "foundation/unique_fd.hpp"
#include "quarantine/quarantine.hpp"
#include "support/numbered.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using av::test::numbered;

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

/// What a scan of `file` reports: the store takes only the file a result
/// names, with the content it read.
av::Threat detection(const fs::path& file) {
  av::Threat threat;
  threat.verdict = av::Verdict::Malware;
  threat.name = "Bench/Sample";
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) std::abort();
  threat.file = av::FileState::of(st);
  const std::string bytes = av::read_file(file, UINT64_MAX);
  av::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  threat.sha256 = av::to_hex(hash.finish());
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
    const std::string id = store.add(file, detection(file));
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
fs::path listed_store(int64_t count) {
  const fs::path dir = scratch() / numbered("store-listed-", static_cast<uint64_t>(count));
  fs::create_directories(dir / "files");
  nlohmann::json index = nlohmann::json::array();
  for (int64_t i = 0; i < count; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "%024llx", static_cast<unsigned long long>(i));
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

/// `count` detected files of 68 bytes, as a flood leaves them, each with the
/// result of its scan.
std::vector<std::pair<fs::path, av::Threat>> flood_files(const std::string& tag, int64_t count) {
  const fs::path folder = scratch() / tag;
  fs::create_directories(folder);
  std::vector<std::pair<fs::path, av::Threat>> files;
  files.reserve(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    const fs::path file = folder / numbered("f", static_cast<uint64_t>(i));
    if (!av::write_file(file, numbered("detected content of a flood file, number ", static_cast<uint64_t>(i)) +
                                  std::string(16, '.'))) {
      std::abort();
    }
    files.emplace_back(file, detection(file));
  }
  return files;
}

/// Adds into a store that holds `state.range(0)` items: the mean time of one
/// add, the index rewrites of its batches included, and so for enough adds
/// that several batches fall into the run.
void BM_AddIntoStoreOf(benchmark::State& state) {
  const int64_t listed = state.range(0);
  av::Quarantine store(listed_store(listed));
  const auto files = flood_files(numbered("into-", static_cast<uint64_t>(listed)), state.max_iterations);
  size_t next = 0;
  for (auto _ : state) {
    const auto& [file, threat] = files[next++];
    if (store.add(file, threat).empty()) {
      state.SkipWithError("an add failed");
      break;
    }
  }
  state.counters["listed"] = static_cast<double>(listed);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_AddIntoStoreOf)
    ->Arg(0)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(50'000)
    ->ArgName("items")
    ->Iterations(2'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

/// 20,000 adds in a row into an empty store: the time of the whole flood.
void BM_FloodOfAdds(benchmark::State& state) {
  const int64_t count = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    av::Quarantine store(scratch() / "store-flood");
    const auto files = flood_files("flood", count);
    state.ResumeTiming();
    for (const auto& [file, threat] : files) {
      if (store.add(file, threat).empty()) {
        state.SkipWithError("an add failed");
        return;
      }
    }
  }
  state.counters["adds_per_second"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FloodOfAdds)
    ->Arg(20'000)
    ->ArgName("adds")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
