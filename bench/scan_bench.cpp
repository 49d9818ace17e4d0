// Scan throughput against a baseline that does the least any scan must do:
// open each file, read it in 256 KiB chunks, hash each chunk with our SHA-256
// and look the digest up in the same signature table. Both run in turns over
// the same warm files (many small ones; a few above 32 MiB), with and without
// a 16,000,000-key feed, on one thread and on eight threads sharing one
// Scanner; the ratio scan/baseline is printed (1.0 = as fast as the baseline).
// Also: cached rescans, and the peak memory and time of archives whose
// central directories are huge (one readable, one broken at its far end and
// nested many times: the directory bomb).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "foundation/endian.hpp"
#include "foundation/sha256.hpp"
#include "scan/scanner.hpp"
#include "scan/zip_reader.hpp"
#include "support/numbered.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using av::test::numbered;

constexpr int kSmallFiles = 3000;  // 1 to 64 KiB each
constexpr int kLargeFiles = 6;     // 40 MiB each
constexpr size_t kLargeBytes = 40u << 20;
constexpr uint32_t kFeedKeys = 16'000'000;
constexpr uint32_t kArchiveEntries = 1'000'000;
constexpr size_t kBaselineChunk = 256 * 1024;
constexpr int kThreads = 8;

struct FileSet {
  std::vector<fs::path> files;
  uint64_t bytes = 0;
};

/// Everything the run writes to disk, in one folder that `main` removes on
/// every way out; the feed is loaded once and its file removed at once.
struct Fixture {
  av::test::TempDir dir;
  FileSet small, large, all;
  std::shared_ptr<av::SignatureDB> feed;

  Fixture() {
    std::mt19937_64 random(42);
    auto write = [&](FileSet& set, const fs::path& p, size_t size) {
      std::string content(size, '\0');
      for (size_t i = 0; i + 8 <= size; i += 8) av::store_le<uint64_t>(reinterpret_cast<uint8_t*>(&content[i]), random());
      std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
      set.files.push_back(p);
      set.bytes += size;
      all.files.push_back(p);
      all.bytes += size;
    };
    for (int i = 0; i < kSmallFiles; ++i) write(small, dir / numbered("s", i), 1024 + random() % (63 * 1024));
    for (int i = 0; i < kLargeFiles; ++i) write(large, dir / numbered("l", i), kLargeBytes);
  }

  const std::shared_ptr<av::SignatureDB>& large_feed() {
    if (!feed) {
      const fs::path path = dir / "feed.avsg";
      feed = std::make_shared<av::SignatureDB>();
      std::string reason;
      if (!write_bench_feed(path, kFeedKeys, 1000) || !feed->load(path, &reason)) {
        std::fprintf(stderr, "feed: %s\n", reason.c_str());
      }
      fs::remove(path);
    }
    return feed;
  }
};

std::unique_ptr<Fixture>* g_fixture = nullptr;

Fixture& fixture() {
  if (!*g_fixture) *g_fixture = std::make_unique<Fixture>();
  return **g_fixture;
}

/// The baseline's work for one file.
void baseline_file(const fs::path& path, std::vector<uint8_t>& chunk, const av::SignatureDB* db) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  av::Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    hash.update(chunk.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  const std::vector<uint8_t> digest = hash.finish();
  std::string name;
  if (db) benchmark::DoNotOptimize(db->lookup(digest.data(), name));
}

/// Runs `work(file)` over `set` on `threads` threads pulling from one queue;
/// answers the wall time in seconds.
template <class Work>
double run_threads(const FileSet& set, int threads, Work work) {
  std::atomic<size_t> next{0};
  const auto start = std::chrono::steady_clock::now();
  auto body = [&] {
    for (size_t i; (i = next.fetch_add(1)) < set.files.size();) work(set.files[i]);
  };
  if (threads == 1) {
    body();
  } else {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(body);
    for (auto& t : pool) t.join();
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Pass {
  double seconds = 0;
  long switches = 0;
};

/// One pass of the baseline over `set`.
Pass baseline_pass(const FileSet& set, int threads, const av::SignatureDB* db) {
  const long before = context_switches();
  Pass pass;
  pass.seconds = run_threads(set, threads, [db](const fs::path& p) {
    thread_local std::vector<uint8_t> chunk(kBaselineChunk);
    baseline_file(p, chunk, db);
  });
  pass.switches = context_switches() - before;
  return pass;
}

/// One pass of a fresh Scanner (an empty cache: every file is read) over `set`.
Pass scan_pass(const FileSet& set, int threads, const std::shared_ptr<av::SignatureDB>& db) {
  const av::Scanner scanner(db, nullptr);
  const long before = context_switches();
  Pass pass;
  pass.seconds = run_threads(set, threads, [&scanner](const fs::path& p) {
    const av::Threat t = scanner.scan_file(p);
    if (t.verdict != av::Verdict::Clean) std::fprintf(stderr, "unexpected: %s %s\n", t.path.c_str(), t.detail.c_str());
  });
  pass.switches = context_switches() - before;
  return pass;
}

/// Arguments: which files (0 small, 1 large, 2 all), feed (0 none, 1 16M keys), threads.
void BM_ScanAgainstBaseline(benchmark::State& state) {
  Fixture& f = fixture();
  const FileSet& set = state.range(0) == 0 ? f.small : state.range(0) == 1 ? f.large : f.all;
  const std::shared_ptr<av::SignatureDB> db = state.range(1) != 0 ? f.large_feed() : nullptr;
  const int threads = static_cast<int>(state.range(2));
  baseline_pass(set, threads, db.get());  // warm the page cache
  Pass baseline, scan;
  int round = 0;
  for (auto _ : state) {
    // In turns, each side first every other round.
    for (int side = 0; side < 2; ++side) {
      if ((side + round) % 2 == 0) {
        const Pass p = baseline_pass(set, threads, db.get());
        baseline.seconds += p.seconds;
        baseline.switches += p.switches;
      } else {
        const Pass p = scan_pass(set, threads, db);
        scan.seconds += p.seconds;
        scan.switches += p.switches;
      }
    }
    ++round;
  }
  const double mib = static_cast<double>(set.bytes) * static_cast<double>(round) / 1048576.0;
  state.counters["files"] = static_cast<double>(set.files.size());
  state.counters["feed_keys"] = db ? static_cast<double>(db->count()) : 0;
  state.counters["baseline_MiBps"] = mib / baseline.seconds;
  state.counters["scan_MiBps"] = mib / scan.seconds;
  state.counters["ratio"] = baseline.seconds / scan.seconds;
  state.counters["baseline_csw"] = static_cast<double>(baseline.switches) / round;
  state.counters["scan_csw"] = static_cast<double>(scan.switches) / round;
}
BENCHMARK(BM_ScanAgainstBaseline)
    ->ArgNames({"files", "feed", "threads"})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({2, 0, kThreads})
    ->Args({2, 1, kThreads})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_ScanTreeCached(benchmark::State& state) {
  const FileSet& set = fixture().all;
  av::Scanner scanner(nullptr, nullptr);
  for (const fs::path& p : set.files) scanner.scan_file(p);
  for (auto _ : state) {
    for (const fs::path& p : set.files) benchmark::DoNotOptimize(scanner.scan_file(p));
  }
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(set.files.size() * state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanTreeCached)->Unit(benchmark::kMillisecond);

/// A stored archive of `entries` empty members with 7-digit names (all
/// "0000000" with `same_names`, which compresses far better), written into
/// one buffer (ZIP64 end records, as the count needs). With `broken_last`, the
/// last central record is one the ZIP library refuses, so the archive is
/// unreadable as a whole, though every record is framed correctly.
std::string many_entry_archive(uint32_t entries, bool broken_last, bool same_names = false) {
  constexpr size_t kLocal = 30 + 7;
  constexpr size_t kCentral = 46 + 7;
  const uint64_t directory_offset = uint64_t{entries} * kLocal;
  const uint64_t directory_size = uint64_t{entries} * kCentral;
  std::string out;
  out.reserve(directory_offset + directory_size + 98);
  char name[16];
  for (uint32_t i = 0; i < entries; ++i) {
    std::snprintf(name, sizeof name, "%07u", same_names ? 0 : i);
    av::append_le<uint32_t>(out, 0x04034b50);
    for (uint16_t v : {20, 0, 0, 0, 0x21}) av::append_le<uint16_t>(out, v);
    for (uint32_t v : {0u, 0u, 0u}) av::append_le<uint32_t>(out, v);
    av::append_le<uint16_t>(out, 7);
    av::append_le<uint16_t>(out, 0);
    out.append(name, 7);
  }
  for (uint32_t i = 0; i < entries; ++i) {
    std::snprintf(name, sizeof name, "%07u", same_names ? 0 : i);
    av::append_le<uint32_t>(out, 0x02014b50);
    for (uint16_t v : {0x31e, 20, 0, 0, 0, 0x21}) av::append_le<uint16_t>(out, v);
    // crc, then the compressed size: in the broken record it defers to a
    // ZIP64 extra field that is not there, which only the ZIP library notices.
    const uint32_t packed = broken_last && i + 1 == entries ? 0xffffffffu : 0u;
    for (uint32_t v : {0u, packed, 0u}) av::append_le<uint32_t>(out, v);
    for (uint16_t v : {7, 0, 0, 0, 0}) av::append_le<uint16_t>(out, v);
    av::append_le<uint32_t>(out, 0);
    av::append_le<uint32_t>(out, static_cast<uint32_t>(i * kLocal));
    out.append(name, 7);
  }
  const uint64_t zip64_end = out.size();
  av::append_le<uint32_t>(out, 0x06064b50);
  av::append_le<uint64_t>(out, 44);
  av::append_le<uint16_t>(out, 45);
  av::append_le<uint16_t>(out, 45);
  av::append_le<uint32_t>(out, 0);
  av::append_le<uint32_t>(out, 0);
  av::append_le<uint64_t>(out, entries);
  av::append_le<uint64_t>(out, entries);
  av::append_le<uint64_t>(out, directory_size);
  av::append_le<uint64_t>(out, directory_offset);
  av::append_le<uint32_t>(out, 0x07064b50);
  av::append_le<uint32_t>(out, 0);
  av::append_le<uint64_t>(out, zip64_end);
  av::append_le<uint32_t>(out, 1);
  av::append_le<uint32_t>(out, 0x06054b50);
  for (uint16_t v : {0, 0, 0xffff, 0xffff}) av::append_le<uint16_t>(out, v);
  av::append_le<uint32_t>(out, 0xffffffff);
  av::append_le<uint32_t>(out, 0xffffffff);
  av::append_le<uint16_t>(out, 0);
  return out;
}

std::vector<uint8_t> as_bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

/// Runs `read` in a child process, whose peak memory then belongs to this case
/// alone; answers the growth of that peak beyond what `make` built, in MiB,
/// and the seconds `read` took.
template <class Make, class Read>
std::pair<double, double> measure_in_child(Make make, Read read) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  const pid_t child = ::fork();
  if (child == 0) {
    const std::vector<uint8_t> input = make();
    const double base = peak_rss_mib();
    const auto start = std::chrono::steady_clock::now();
    read(input);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double result[2] = {peak_rss_mib() - base, seconds};
    if (::write(fds[1], result, sizeof result) != sizeof result) _exit(1);
    _exit(0);
  }
  ::close(fds[1]);
  double result[2] = {-1, -1};
  if (::read(fds[0], result, sizeof result) != sizeof result) result[0] = result[1] = -1;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {result[0], result[1]};
}

// The scanner's own path: libzip sees windows of at most the entry budget.
void BM_ManyEntryArchiveScan(benchmark::State& state) {
  std::pair<double, double> m;
  for (auto _ : state) {
    m = measure_in_child([] { return as_bytes(many_entry_archive(kArchiveEntries, false)); },
                         [](const std::vector<uint8_t>& archive) {
                           const av::Scanner scanner(nullptr, nullptr);
                           const av::Threat result = scanner.scan_bytes(archive, "many.zip");
                           if (result.detail != "Archive scan incomplete: entry limit reached") {
                             std::fprintf(stderr, "unexpected: %s\n", result.detail.c_str());
                           }
                         });
  }
  state.counters["entries"] = kArchiveEntries;
  state.counters["peak_growth_MiB"] = m.first;
  state.counters["scan_s"] = m.second;
}
BENCHMARK(BM_ManyEntryArchiveScan)->Unit(benchmark::kMillisecond)->Iterations(1);

// For comparison: the same archive handed to libzip whole.
void BM_ManyEntryArchiveWholeRead(benchmark::State& state) {
  std::pair<double, double> m;
  for (auto _ : state) {
    m = measure_in_child([] { return as_bytes(many_entry_archive(kArchiveEntries, false)); },
                         [](const std::vector<uint8_t>& archive) {
                           av::ZipReader reader(kArchiveEntries);
                           if (!reader.open(av::ByteView(archive.data(), archive.size()))) {
                             std::fprintf(stderr, "unexpected\n");
                           }
                         });
  }
  state.counters["entries"] = kArchiveEntries;
  state.counters["peak_growth_MiB"] = m.first;
  state.counters["open_s"] = m.second;
}
BENCHMARK(BM_ManyEntryArchiveWholeRead)->Unit(benchmark::kMillisecond)->Iterations(1);

/// The directory bomb: a small archive of deflated archives, each with a
/// central directory of a million records whose last one is broken. A scan
/// that checked every record of each would refuse them one by one, each
/// refusal costing a full directory read and no entry of the budget.
constexpr int kBombMembers = 10;

const std::string& bomb_inner() {
  static const std::string inner = many_entry_archive(kArchiveEntries, true, true);
  return inner;
}

void BM_DirectoryBombScan(benchmark::State& state) {
  const std::string packed = av::test::deflate_raw(bomb_inner());
  av::test::ZipBuilder outer;
  for (int i = 0; i < kBombMembers; ++i) {
    av::test::ZipMember m = av::test::zip_member(numbered("inner", i) + ".zip", bomb_inner(), av::test::kDeflated);
    m.payload = packed;
    outer.members.push_back(std::move(m));
  }
  const std::vector<uint8_t> bomb = as_bytes(outer.build());
  const av::Scanner scanner(nullptr, nullptr);
  av::Threat result;
  for (auto _ : state) result = scanner.scan_bytes(bomb, "bomb.zip");
  if (result.verdict != av::Verdict::Error) state.SkipWithError("the bomb did not end in an error result");
  state.counters["archive_MiB"] = static_cast<double>(bomb.size()) / 1048576.0;
  state.counters["inner_MiB"] = static_cast<double>(bomb_inner().size()) / 1048576.0;
  state.counters["members"] = kBombMembers;
  std::printf("directory bomb: %s\n", result.detail.c_str());
}
BENCHMARK(BM_DirectoryBombScan)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the bomb cost before the reach: checking one inner directory whole,
// as a scan did for each member in turn.
void BM_DirectoryBombOneInnerCheckedWhole(benchmark::State& state) {
  const av::ByteView inner(reinterpret_cast<const uint8_t*>(bomb_inner().data()), bomb_inner().size());
  for (auto _ : state) {
    av::ZipReader reader;
    if (reader.open(inner)) state.SkipWithError("the broken directory opened");
  }
  state.counters["members_in_bomb"] = kBombMembers;
}
BENCHMARK(BM_DirectoryBombOneInnerCheckedWhole)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Owned here, so the files are removed on every way out of the run.
  std::unique_ptr<Fixture> fixture;
  g_fixture = &fixture;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
