// Cost of running a child through run_process: the round trip of a program
// that exits at once (bounded by the 50 ms poll after the child ends) and the
// capture rate of a child that writes 16 MiB. Prints the process's peak memory.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_util.hpp"
#include "foundation/process.hpp"

namespace {

void BM_RoundTripOfTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(av::run_process({"true"}, nullptr, nullptr));
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_RoundTripOfTrue)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Capture16MiB(benchmark::State& state) {
  constexpr int64_t kBytes = 16 * 1024 * 1024;
  for (auto _ : state) {
    std::string output;
    av::run_process({"head", "-c", std::to_string(kBytes), "/dev/zero"}, &output, nullptr);
    if (static_cast<int64_t>(output.size()) != kBytes) state.SkipWithError("short capture");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_Capture16MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
