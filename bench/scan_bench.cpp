// Scan throughput over a generated tree of mixed small and large files, with
// and without a 1,000,000-key feed; peak memory for an archive whose central
// directory holds a million entries, read in windows and read whole.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "foundation/endian.hpp"
#include "scan/scanner.hpp"
#include "scan/zip_reader.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kSmallFiles = 2000;    // 1 to 64 KiB each
constexpr int kLargeFiles = 6;       // 24 MiB each
constexpr uint32_t kFeedKeys = 1'000'000;
constexpr uint32_t kArchiveEntries = 1'000'000;

/// `prefix` and `i` in decimal (spelled out: g++ 12 warns falsely on `"x" + std::to_string(i)`).
std::string numbered(const char* prefix, uint64_t i) {
  std::string s(prefix);
  s += std::to_string(i);
  return s;
}

struct Tree {
  fs::path root;
  std::vector<fs::path> files;
  uint64_t bytes = 0;
};

const Tree& tree() {
  static const Tree t = [] {
    Tree t;
    t.root = fs::temp_directory_path() / numbered("corvelane-bench-tree-", ::getpid());
    fs::create_directories(t.root);
    std::mt19937_64 random(42);
    auto write = [&](const fs::path& p, size_t size) {
      std::string content(size, '\0');
      for (char& c : content) c = static_cast<char>(random());
      std::ofstream(p, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
      t.files.push_back(p);
      t.bytes += size;
    };
    for (int i = 0; i < kSmallFiles; ++i) write(t.root / numbered("s", i), 1024 + random() % (63 * 1024));
    for (int i = 0; i < kLargeFiles; ++i) write(t.root / numbered("l", i), 24u << 20);
    std::atexit([] { fs::remove_all(tree().root); });
    return t;
  }();
  return t;
}

std::shared_ptr<av::SignatureDB> large_feed() {
  static const std::shared_ptr<av::SignatureDB> db = [] {
    std::vector<std::pair<uint64_t, std::string>> pairs;
    pairs.reserve(kFeedKeys);
    std::mt19937_64 random(7);
    for (uint32_t i = 0; i < kFeedKeys; ++i) pairs.emplace_back(random(), numbered("Bench.Family.", i % 500));
    const fs::path path = fs::temp_directory_path() / (numbered("corvelane-bench-", ::getpid()) + ".avsg");
    auto db = std::make_shared<av::SignatureDB>();
    std::string reason;
    if (!av::SignatureDB::write(path, 1, std::move(pairs), &reason) || !db->load(path, &reason)) {
      std::fprintf(stderr, "feed: %s\n", reason.c_str());
    }
    fs::remove(path);
    return db;
  }();
  return db;
}

void BM_ScanTree(benchmark::State& state) {
  const Tree& t = tree();
  const bool with_feed = state.range(0) != 0;
  const auto db = with_feed ? large_feed() : nullptr;
  for (auto _ : state) {
    av::Scanner scanner(db, nullptr);  // a fresh, empty cache each round
    for (const fs::path& p : t.files) benchmark::DoNotOptimize(scanner.scan_file(p));
  }
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(t.files.size() * state.iterations()),
                                                     benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(t.bytes * state.iterations()));
  state.counters["feed_keys"] = with_feed ? kFeedKeys : 0;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ScanTree)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScanTreeCached(benchmark::State& state) {
  const Tree& t = tree();
  av::Scanner scanner(nullptr, nullptr);
  for (const fs::path& p : t.files) scanner.scan_file(p);
  for (auto _ : state) {
    for (const fs::path& p : t.files) benchmark::DoNotOptimize(scanner.scan_file(p));
  }
  state.counters["files_per_s"] = benchmark::Counter(static_cast<double>(t.files.size() * state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanTreeCached)->Unit(benchmark::kMillisecond);

/// A stored archive of `kArchiveEntries` empty members with 7-digit names,
/// written into one buffer (ZIP64 end records, as the count needs).
std::vector<uint8_t> many_entry_archive() {
  constexpr size_t kLocal = 30 + 7;
  constexpr size_t kCentral = 46 + 7;
  const uint64_t directory_offset = uint64_t{kArchiveEntries} * kLocal;
  const uint64_t directory_size = uint64_t{kArchiveEntries} * kCentral;
  std::vector<uint8_t> out;
  out.reserve(directory_offset + directory_size + 98);
  char name[16];
  for (uint32_t i = 0; i < kArchiveEntries; ++i) {
    std::snprintf(name, sizeof name, "%07u", i);
    av::append_le<uint32_t>(out, 0x04034b50);
    for (uint16_t v : {20, 0, 0, 0, 0x21}) av::append_le<uint16_t>(out, v);
    for (uint32_t v : {0u, 0u, 0u}) av::append_le<uint32_t>(out, v);
    av::append_le<uint16_t>(out, 7);
    av::append_le<uint16_t>(out, 0);
    out.insert(out.end(), name, name + 7);
  }
  for (uint32_t i = 0; i < kArchiveEntries; ++i) {
    std::snprintf(name, sizeof name, "%07u", i);
    av::append_le<uint32_t>(out, 0x02014b50);
    for (uint16_t v : {0x31e, 20, 0, 0, 0, 0x21}) av::append_le<uint16_t>(out, v);
    for (uint32_t v : {0u, 0u, 0u}) av::append_le<uint32_t>(out, v);
    for (uint16_t v : {7, 0, 0, 0, 0}) av::append_le<uint16_t>(out, v);
    av::append_le<uint32_t>(out, 0);
    av::append_le<uint32_t>(out, static_cast<uint32_t>(i * kLocal));
    out.insert(out.end(), name, name + 7);
  }
  const uint64_t zip64_end = out.size();
  av::append_le<uint32_t>(out, 0x06064b50);
  av::append_le<uint64_t>(out, 44);
  av::append_le<uint16_t>(out, 45);
  av::append_le<uint16_t>(out, 45);
  av::append_le<uint32_t>(out, 0);
  av::append_le<uint32_t>(out, 0);
  av::append_le<uint64_t>(out, kArchiveEntries);
  av::append_le<uint64_t>(out, kArchiveEntries);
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

/// Runs `read` over the many-entry archive in a child process, whose peak
/// memory then belongs to this case alone; answers the growth of that peak
/// beyond the archive itself, in MiB, and the seconds `read` took.
template <class Read>
std::pair<double, double> measure_in_child(Read read) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  const pid_t child = ::fork();
  if (child == 0) {
    const std::vector<uint8_t> archive = many_entry_archive();
    const double base = peak_rss_mib();
    const auto start = std::chrono::steady_clock::now();
    read(archive);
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

// The scanner's own path: libzip sees windows of kZipEntriesPerOpen records.
void BM_ManyEntryArchiveScan(benchmark::State& state) {
  std::pair<double, double> m;
  for (auto _ : state) {
    m = measure_in_child([](const std::vector<uint8_t>& archive) {
      const av::Scanner scanner(nullptr, nullptr);
      const av::Threat result = scanner.scan_bytes(archive, "many.zip");
      if (result.detail != "Archive scan incomplete: entry limit reached") std::fprintf(stderr, "unexpected\n");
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
    m = measure_in_child([](const std::vector<uint8_t>& archive) {
      av::ZipReader reader(kArchiveEntries);
      if (!reader.open(av::ByteView(archive.data(), archive.size()))) std::fprintf(stderr, "unexpected\n");
    });
  }
  state.counters["entries"] = kArchiveEntries;
  state.counters["peak_growth_MiB"] = m.first;
  state.counters["open_s"] = m.second;
}
BENCHMARK(BM_ManyEntryArchiveWholeRead)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
