// Summarising a signature whose certificate set holds many tiny certificates
// (the leaf search must stay linear), and one whose signer carries many
// attributes of distinct types (the repeat check must stay linear too).
// Prints certificates or attributes per second and the process's peak memory.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_util.hpp"
#include "features/authenticode_summary.hpp"
#include "support/authenticode_builder.hpp"

namespace {

namespace der = av::test::der;
namespace ac = av::test::authenticode;

std::string numbered(int64_t i) {
  std::string name = "c";
  name += std::to_string(i);
  return name;
}

/// A PE image with one signature over `count` certificates, each issued by
/// the one before it, so that only the last is a leaf.
std::vector<uint8_t> many_certificates(int64_t count) {
  ac::SignedData signature;
  signature.certificates.clear();
  for (int64_t i = 0; i < count; ++i) {
    ac::Certificate c;
    c.issuer = ac::common_name(numbered(i));
    c.subject = ac::common_name(numbered(i + 1));
    signature.certificates.push_back(c.build());
  }
  return ac::with_certificate_table(av::test::PeBuilder{},
                                    ac::win_certificate(ac::content_info(signature.build())));
}

/// Summarises `file` over and over, checking each result with `read_well`,
/// and prints `items` (counted per run) per second, the file size and peak memory.
template <class Check>
void summarise_repeatedly(benchmark::State& state, const std::vector<uint8_t>& file,
                          const char* items, Check read_well) {
  for (auto _ : state) {
    const ember::AuthenticodeSummary summary = ember::summarize_authenticode(file, 0);
    if (!read_well(summary)) state.SkipWithError("summary not as built");
    benchmark::DoNotOptimize(summary.signatures);
  }
  state.counters[items] = benchmark::Counter(
      static_cast<double>(state.range(0)) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["file_KiB"] = static_cast<double>(file.size()) / 1024.0;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

void BM_SummaryManyCertificates(benchmark::State& state) {
  summarise_repeatedly(state, many_certificates(state.range(0)), "certificates_per_s",
                       [](const ember::AuthenticodeSummary& s) { return s.signers.size() == 1; });
}
BENCHMARK(BM_SummaryManyCertificates)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

/// A PE image with one signature whose signer carries `count` signed
/// attributes of distinct types besides the required ones.
std::vector<uint8_t> many_attributes(int64_t count) {
  ac::SignerInfo signer;
  for (int64_t i = 0; i < count; ++i) {
    signer.signed_attributes->push_back(
        ac::attribute("1.3.6.1.4.1.99999." + std::to_string(i), {der::null()}));
  }
  ac::SignedData signature;
  signature.signer_infos = {signer.build()};
  return ac::with_certificate_table(av::test::PeBuilder{},
                                    ac::win_certificate(ac::content_info(signature.build())));
}

void BM_SummaryManyAttributes(benchmark::State& state) {
  summarise_repeatedly(
      state, many_attributes(state.range(0)), "attributes_per_s",
      [](const ember::AuthenticodeSummary& s) { return s.parse_error == 0 && s.signatures == 1; });
}
BENCHMARK(BM_SummaryManyAttributes)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
