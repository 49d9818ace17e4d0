// Parse time of a real mingw image and of crafted worst cases that hit the
// parser's limits (2048 overlapping sections, 8192 import entries, a large
// export table, a large file). Prints the process's peak memory.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_util.hpp"
#include "pe/pe.hpp"
#include "support/pe_builder.hpp"
#include "support/pe_tables.hpp"

namespace {

using av::test::PeBuilder;

std::vector<uint8_t> read_fixture(const std::string& name) {
  const std::string path = std::string(AV_TEST_SOURCE_DIR) + "/pe/fixtures/" + name;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<uint8_t> bytes;
  if (!f) return bytes;
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

/// `prefix` followed by `i` in decimal.
std::string numbered(const char* prefix, int i) {
  std::string text = prefix;
  text += std::to_string(i);
  return text;
}

void parse(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  size_t warnings = 0;
  for (auto _ : state) {
    ember::PE pe(bytes);
    warnings = pe.warnings.size();
    benchmark::DoNotOptimize(pe.sections.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["file_kib"] = static_cast<double>(bytes.size()) / 1024.0;
  state.counters["warnings"] = static_cast<double>(warnings);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}

void BM_MingwExe(benchmark::State& state) { parse(state, read_fixture("hello64.exe")); }

/// 2046 sections that overlap each other, an import table of 8192 names and an
/// export table of 8192 names: every walk runs into its limit.
void BM_LimitsEverywhere(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = [] {
    PeBuilder b;
    std::vector<av::test::ImportEntry> entries;
    for (int i = 0; i < 8192; ++i)
      entries.push_back(av::test::ImportEntry::by_name(numbered("F", i)));
    b.add_section(".idata", 0x10000,
                  av::test::import_directory(0x10000, {{"k.dll", entries}}, false));
    av::test::ExportTable exports;
    for (int i = 0; i < 8192; ++i) {
      exports.functions.push_back(0x1000 + static_cast<uint32_t>(i));
      exports.names.push_back({numbered("E", i), static_cast<uint16_t>(i)});
    }
    b.add_section(".edata", 0x80000, av::test::export_directory(0x80000, exports));
    b.directory(1, 0x10000, 40).directory(0, 0x80000, 0x40);
    for (int i = 0; i < 2046; ++i) {
      av::test::PeSection& s = b.add_section(".s", 0x1000, {});
      s.virtual_size = 0x100;
      s.size_of_raw_data = 0;
      s.pointer_to_raw_data = 0;
    }
    return b.build();
  }();
  parse(state, bytes);
}

/// A 64 MiB file: one pass for the byte shares, nothing else grows with it.
void BM_LargeFile(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = [] {
    PeBuilder b;
    std::vector<uint8_t> raw(64u << 20);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
    b.add_section(".text", 0x1000, std::move(raw));
    return b.build();
  }();
  parse(state, bytes);
}

BENCHMARK(BM_MingwExe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LimitsEverywhere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
