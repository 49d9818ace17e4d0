// Folder walk throughput, as a scan job walks: a wide tree (200 folders of
// 100 small files) and a chain of folders three times deeper than the walk
// keeps open, in the file system's order and sorted; each regular file is
// handed over with its handle, as to the scanner. Prints entries per second.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "app/scan_walk.hpp"
#include "foundation/files.hpp"
#include "foundation/folder_walk.hpp"
#include "support/numbered.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using av::test::numbered;

constexpr int kWideFolders = 200;
constexpr int kFilesEach = 100;
constexpr size_t kDeepLevels = 3 * av::kMaxOpenFolders;

struct Trees {
  av::test::TempDir dir;
  fs::path wide = dir / "wide";
  fs::path deep = dir / "deep";
  int64_t wide_entries = 0;
  int64_t deep_entries = 0;

  Trees() {
    for (int f = 0; f < kWideFolders; ++f) {
      const fs::path folder = wide / numbered("folder", f);
      fs::create_directories(folder);
      ++wide_entries;
      for (int i = 0; i < kFilesEach; ++i) {
        av::write_file(folder / numbered("file", i), "content");
        ++wide_entries;
      }
    }
    fs::path folder = deep;
    for (size_t level = 0; level < kDeepLevels; ++level) {
      folder /= "d";
      fs::create_directories(folder);
      av::write_file(folder / "f", "x");
      deep_entries += 2;
    }
  }
};

const Trees& trees() {
  static const Trees made;
  return made;
}

void walk(benchmark::State& state, const fs::path& root, int64_t entries) {
  const av::ScanWalkOptions options{.custom = true,
                                    .sorted = state.range(0) != 0,
                                    .quarantine_text = {},
                                    .report_refused_folders = false,
                                    .cancel = nullptr};
  av::ScanWalkHandlers handlers;
  int64_t files = 0;
  handlers.on_file = [&](const fs::path&, int handle, bool) { files += handle >= 0; };
  handlers.on_error = [](const std::string& path, const std::string& message) {
    throw std::runtime_error(path + ": " + message);
  };
  for (auto _ : state) av::walk_scan_root(root.string(), options, handlers);
  benchmark::DoNotOptimize(files);
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(entries * state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

void BM_WalkWideTree(benchmark::State& state) {
  walk(state, trees().wide, trees().wide_entries);
}
BENCHMARK(BM_WalkWideTree)->Arg(0)->Arg(1)->ArgName("sorted")->Unit(benchmark::kMillisecond);

void BM_WalkDeepTree(benchmark::State& state) {
  walk(state, trees().deep, trees().deep_entries);
}
BENCHMARK(BM_WalkDeepTree)->Arg(0)->Arg(1)->ArgName("sorted")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
