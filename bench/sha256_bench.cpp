// SHA-256 throughput over 1 MiB buffers, per compression path and through the
// public incremental class. Google Benchmark prints bytes_per_second as MB/s.

#include <benchmark/benchmark.h>

#include <vector>

#include "foundation/internal/sha256_compress.hpp"
#include "foundation/sha256.hpp"

namespace {

// Both compression paths and the incremental class hash the same shared buffer, so their rates
// compare directly. The size must stay a multiple of 64, since the raw compression functions take
// whole blocks and add no padding.
constexpr size_t kBufferBytes = 1 << 20;

const std::vector<uint8_t>& buffer() {
  // Built once, on the first call. The bytes run 7, 138, 13 (269 mod 256), and so on.
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kBufferBytes);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
    return b;
  }();
  return bytes;
}

void run_compression(benchmark::State& state, av::internal::Sha256CompressFn compress) {
  uint32_t words[8];
  for (auto _ : state) {
    // Compression updates the state in place, so each round starts again from the initial words.
    std::copy(std::begin(av::internal::kSha256Init), std::end(av::internal::kSha256Init), words);
    // 1048576 / 64 = 16384 blocks per call.
    compress(words, buffer().data(), kBufferBytes / 64);
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferBytes);
}

void BM_Sha256Portable(benchmark::State& state) {
  run_compression(state, av::internal::sha256_compress_portable);
}
BENCHMARK(BM_Sha256Portable);

void BM_Sha256ShaExtensions(benchmark::State& state) {
  // Without this check, an unsupported CPU would fault on the SHA instructions.
  if (!av::internal::cpu_has_sha_extensions()) {
    state.SkipWithError("CPU has no SHA extensions");
    return;
  }
  run_compression(state, av::internal::sha256_compress_sha_ni);
}
BENCHMARK(BM_Sha256ShaExtensions);

void BM_Sha256Class(benchmark::State& state) {
  for (auto _ : state) {
    // Unlike the raw paths, this also times setup and final padding.
    av::Sha256 hash;
    hash.update(buffer().data(), buffer().size());
    benchmark::DoNotOptimize(hash.finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferBytes);
}
BENCHMARK(BM_Sha256Class);

}  // namespace

BENCHMARK_MAIN();
