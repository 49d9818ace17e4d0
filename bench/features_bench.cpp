// Feature extraction throughput (Google Benchmark prints bytes_per_second as
// MB/s) on 64 MiB of random bytes and on a text-heavy buffer whose printable
// runs exercise every string matcher; the peak resident memory is reported too.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "features/feature_vector.hpp"

namespace {

constexpr size_t kBufferBytes = 64u << 20;

const std::vector<uint8_t>& random_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kBufferBytes);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      const uint64_t r = rng();
      for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
    return b;
  }();
  return bytes;
}

/// Lines of addresses, paths and words separated by NUL bytes, as in string tables.
const std::vector<uint8_t>& text_bytes() {
  static const std::vector<uint8_t> bytes = [] {
    const std::string lines[] = {
        "http://example.com/download/setup.exe", "C:/Windows/System32/kernel32.dll",
        "192.168.100.254", "fe80::1ff:fe23:4567:890a", "00:1A:2b-3C:4d:5E",
        "1BoatSLRHtKNngkdXEeobR76b53LETtpyT", "HKCU\\Software\\Microsoft\\Windows",
        "GetProcAddress", "The quick brown fox jumps over the lazy dog 0123456789",
    };
    std::vector<uint8_t> b;
    b.reserve(kBufferBytes);
    for (size_t i = 0; b.size() < kBufferBytes; ++i) {
      const std::string& line = lines[i % std::size(lines)];
      b.insert(b.end(), line.begin(), line.end());
      b.push_back(0);
    }
    b.resize(kBufferBytes);
    return b;
  }();
  return bytes;
}

void run(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  for (auto _ : state) {
    ember::FileFacts facts;
    benchmark::DoNotOptimize(ember::extract_features(bytes, &facts));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes.size()));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_FeaturesRandom64MiB(benchmark::State& state) { run(state, random_bytes()); }
BENCHMARK(BM_FeaturesRandom64MiB)->Unit(benchmark::kMillisecond);

void BM_FeaturesText64MiB(benchmark::State& state) { run(state, text_bytes()); }
BENCHMARK(BM_FeaturesText64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
