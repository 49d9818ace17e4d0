// Feature extraction throughput (Google Benchmark prints bytes_per_second as
// MB/s) on 64 MiB of random bytes, on a large PE image (the mingw-built
// hello64.exe given a 64 MiB resource-like section) and on a text-heavy buffer
// whose printable runs exercise every string matcher; the peak resident memory
// is reported too.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "foundation/endian.hpp"

#include "bench_util.hpp"
#include "features/feature_vector.hpp"
#include "support/pe_builder.hpp"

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
        "http://example.com/download/setup.exe",
        "C:/Windows/System32/kernel32.dll",
        "192.168.100.254",
        "fe80::1ff:fe23:4567:890a",
        "00:1A:2b-3C:4d:5E",
        "1BoatSLRHtKNngkdXEeobR76b53LETtpyT",
        "HKCU\\Software\\Microsoft\\Windows",
        "GetProcAddress",
        "The quick brown fox jumps over the lazy dog 0123456789",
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

void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  av::store_le<uint32_t>(b.data() + at, v);
}

/// hello64.exe with an eleventh section of 64 MiB after its last one: a third
/// random bytes (compressed images), a third UTF-16 text, a third short ASCII
/// strings between NUL bytes.
const std::vector<uint8_t>& large_pe() {
  static const std::vector<uint8_t> bytes = [] {
    std::ifstream in(AV_FIXTURE_DIR "/hello64.exe", std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() != 39936) {
      std::fprintf(stderr, "hello64.exe fixture missing\n");
      std::exit(1);
    }
    const uint32_t lfanew = av::load_le<uint32_t>(b.data() + 60);
    const uint16_t sections = av::load_le<uint16_t>(b.data() + lfanew + 6);
    const uint16_t optional = av::load_le<uint16_t>(b.data() + lfanew + 20);
    const size_t header = lfanew + 24 + optional + 40 * size_t{sections};
    const uint32_t raw = static_cast<uint32_t>(b.size());  // 0x9C00, file-aligned
    const uint32_t size = kBufferBytes;
    std::copy_n(".rsrc\0\0\0", 8, b.begin() + header);
    put32(b, header + 8, size);      // VirtualSize
    put32(b, header + 12, 0x11000);  // VirtualAddress
    put32(b, header + 16, size);     // SizeOfRawData
    put32(b, header + 20, raw);      // PointerToRawData
    put32(b, header + 36, 0x40000040);
    b[lfanew + 6] = static_cast<uint8_t>(sections + 1);
    put32(b, lfanew + 24 + 56, 0x11000 + size);  // SizeOfImage

    std::mt19937_64 rng(7);
    const std::string text = "Corvelane resource string: settings, version 1.0.7 ";
    b.reserve(b.size() + size);
    for (size_t i = 0; i < size / 3; ++i) b.push_back(static_cast<uint8_t>(rng()));
    for (size_t i = 0; i < size / 3; ++i) {
      b.push_back(i % 2 ? 0 : static_cast<uint8_t>(text[(i / 2) % text.size()]));
    }
    while (b.size() < raw + size_t{size}) {
      b.insert(b.end(), text.begin(), text.begin() + 5 + rng() % 40);
      b.push_back(0);
    }
    b.resize(raw + size_t{size});
    return b;
  }();
  return bytes;
}

void run(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  for (auto _ : state) {
    ember::FileFacts facts;
    benchmark::DoNotOptimize(ember::extract_features(bytes, &facts));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
  // bytes_per_second prints binary megabytes; this is the decimal figure.
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(bytes.size()) / 1e6,
      benchmark::Counter::kIsRate);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

// Registered first, so that the peak memory it prints is its own: a 12 MiB
// image warning once per relocation block, each time at another address
// (a million distinct warnings), whose warning list must stay bounded.
void BM_FeaturesManyDistinctWarnings(benchmark::State& state) {
  constexpr uint32_t kBlocks = 1'000'000;
  std::vector<uint8_t> relocations;
  relocations.reserve(size_t{kBlocks} * 12);
  for (uint32_t i = 0; i < kBlocks; ++i) {
    av::test::append(relocations, av::test::le32(i * 0x10));
    av::test::append(relocations, av::test::le32(12));
    av::test::append(relocations, av::test::le32(0x30103010));  // one entry, twice
  }
  av::test::PeBuilder builder;
  builder.size_of_image = 0x20000000;
  builder.add_section(".reloc", 0x1000, relocations, 0x42000040);
  builder.directory(5, 0x1000, static_cast<uint32_t>(relocations.size()));
  const std::vector<uint8_t> image = builder.build();
  run(state, image);
  state.counters["image_mib"] = static_cast<double>(image.size()) / 1048576.0;
}
BENCHMARK(BM_FeaturesManyDistinctWarnings)->Unit(benchmark::kMillisecond);

void BM_FeaturesRandom64MiB(benchmark::State& state) { run(state, random_bytes()); }
BENCHMARK(BM_FeaturesRandom64MiB)->Unit(benchmark::kMillisecond);

void BM_FeaturesLargePe(benchmark::State& state) {
  ember::FileFacts facts;
  ember::extract_features(large_pe(), &facts);
  if (!facts.is_pe) {
    state.SkipWithError("padded image did not parse as PE");
    return;
  }
  run(state, large_pe());
}
BENCHMARK(BM_FeaturesLargePe)->Unit(benchmark::kMillisecond);

void BM_FeaturesText64MiB(benchmark::State& state) { run(state, text_bytes()); }
BENCHMARK(BM_FeaturesText64MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
