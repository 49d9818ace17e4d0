// Parse time of a real mingw image and of crafted worst cases that hit the
// parser's limits (2048 overlapping sections, 8192 import entries, a large
// export table, forwarders and bound-import names that run on for a megabyte,
// relocation walks over aliased sections, a large file, as many version walks
// as the resource limits allow). Prints the process's peak memory.

#include <benchmark/benchmark.h>

#include <string>

#include "bench_util.hpp"
#include "foundation/files.hpp"
#include "pe/pe.hpp"
#include "support/numbered.hpp"
#include "support/pe_builder.hpp"
#include "support/pe_resources.hpp"
#include "support/pe_tables.hpp"

namespace {

using av::test::PeBuilder;
using av::test::numbered;

std::vector<uint8_t> read_fixture(const std::string& name) {
  const std::string bytes = av::read_file(std::string(AV_TEST_SOURCE_DIR) + "/pe/fixtures/" + name);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void parse(benchmark::State& state, const std::vector<uint8_t>& bytes) {
  size_t warnings = 0;
  int64_t version_steps = 0;
  for (auto _ : state) {
    ember::PE pe(bytes);
    warnings = pe.warnings.size();
    version_steps = ember::kVersionWalkSteps - pe.version_walk_steps_left;
    benchmark::DoNotOptimize(pe.sections.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["file_kib"] = static_cast<double>(bytes.size()) / 1024.0;
  state.counters["warnings"] = static_cast<double>(warnings);
  state.counters["version_steps"] = static_cast<double>(version_steps);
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

/// An export table of 8192 addresses, each listed 120 times (983040 entries,
/// the most the ordinal pass takes), all forwarders into 1 MiB of text
/// without a NUL byte.
void BM_ExportForwarders(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = [] {
    constexpr uint32_t kRva = 0x10000;
    constexpr uint32_t kAddresses = 8192;
    constexpr uint32_t kEntries = kAddresses * 120;
    av::test::ExportTable exports;
    exports.functions.resize(kEntries);
    std::vector<uint8_t> raw = av::test::export_directory(kRva, exports);
    const uint32_t text = kRva + static_cast<uint32_t>(raw.size());
    for (uint32_t i = 0; i < kEntries; ++i) {
      const std::vector<uint8_t> address = av::test::le32(text + i % kAddresses);
      std::copy(address.begin(), address.end(), raw.begin() + 40 + 4 * i);
    }
    raw.resize(raw.size() + (1u << 20) + kAddresses, 'A');
    PeBuilder b;
    b.add_section(".edata", kRva, raw, 0x40000040);
    b.directory(0, kRva, static_cast<uint32_t>(raw.size()));
    return b.build();
  }();
  parse(state, bytes);
}

/// A bound-import directory of 8-byte descriptors, each followed by one
/// forwarder reference whose name runs on for more than 1 MiB: every
/// descriptor looks at one overlong name.
void BM_BoundImportLongNames(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = [] {
    constexpr size_t kDescriptors = 1u << 16;
    constexpr uint16_t kShortName = 0x101;  // "AA", ended by the NUL at 0x103
    std::vector<uint8_t> raw;
    for (size_t d = 0; d < kDescriptors; ++d) {
      for (uint16_t name : {kShortName, uint16_t{0xFFFF}}) {
        av::test::append(raw, av::test::le32(0x41414141));
        av::test::append(raw, av::test::le16(name));
        av::test::append(raw, av::test::le16(0x0101));  // forwarder references
      }
    }
    raw[0x103] = 0;
    raw.resize(raw.size() + (2u << 20), 'B');
    PeBuilder b;
    b.add_section(".bnd", 0x1000, raw, 0x40000040).pointer_to_raw_data = 0x400;
    b.directory(11, 0x400, 8);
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

/// 2047 sections: a load config with its dynamic relocation table header in
/// the first, and 2046 that alias the same 0x200 bytes, so that one region of
/// 1 MiB of RVAs is read from 512 bytes of the file. The region is a run of
/// 32-byte units, each a function-override entry (symbol 7) whose record lists
/// one RVA and then walks base relocations over the next half of the region:
/// every entry walks thousands of blocks, the same ones again. The parse must
/// stay within the relocation read allowance instead of nesting its walks.
void BM_AliasedDynamicRelocations(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = [] {
    constexpr int kAliased = 2046;
    constexpr uint32_t kSpan = 0x200;
    constexpr uint32_t kRegion = 0x1200;
    constexpr uint32_t kHalf = kAliased * kSpan / 2;  // a multiple of 32
    std::vector<uint8_t> unit;
    for (uint32_t word : {7u,   // entry symbol: function override
                          24u,  // its relocation size: the next entry is 32 bytes on
                          16u,  // override header: one record
                          1u, 1u,
                          4u,      // the record's RVA list: one RVA
                          kHalf,   // the record's base relocations
                          32u}) {  // the RVA; read as a block, a SizeOfBlock of one unit
      av::test::append(unit, av::test::le32(word));
    }
    std::vector<uint8_t> raw;
    while (raw.size() < kSpan) av::test::append(raw, unit);

    std::vector<uint8_t> config(kSpan, 0);
    const auto put = [&config](size_t at, const std::vector<uint8_t>& v) {
      av::test::write_at(config, at, v);
    };
    put(0, av::test::le32(142));      // 39 fields: the table's offset and section follow
    put(136, av::test::le32(0x1F8));  // the table header ends where the region begins
    put(140, av::test::le16(1));
    put(0x1F8, av::test::le32(1));  // version 1
    put(0x1FC, av::test::le32(0xFFFFFFF0));

    PeBuilder b;
    b.section_alignment = kSpan;
    b.file_alignment = kSpan;
    b.size_of_image = 0xFFFFFFFF;  // every block address passes
    b.add_section(".cfg", 0x1000, config, 0x40000040);
    for (int i = 0; i < kAliased; ++i) {
      b.add_section(".a", kRegion + kSpan * static_cast<uint32_t>(i), raw, 0x40000040);
    }
    const uint64_t headers_end =
        (b.section_table_offset() + 40 * b.sections.size() + kSpan - 1) / kSpan * kSpan;
    for (size_t i = 0; i < b.sections.size(); ++i) {
      b.sections[i].virtual_size = kSpan;
      b.sections[i].size_of_raw_data = kSpan;
      b.sections[i].pointer_to_raw_data = static_cast<uint32_t>(headers_end + (i == 0 ? 0 : kSpan));
    }
    b.truncate_to = headers_end + 2 * kSpan;
    b.directory(10, 0x1000, 0x40);
    return b.build();
  }();
  parse(state, bytes);
}

/// Seven root entries of type 16 share a name table whose first entry leads to
/// 4094 language entries (7 + 7 * 4095 = 28672 resource entries), all pointing
/// at one version block: 28658 version walks. With `costly`, the block walks
/// some 9 million blocks; otherwise it is an ordinary one of about 15 steps.
std::vector<uint8_t> version_walks_image(bool costly) {
  using namespace av::test;
  constexpr uint32_t kBlockRva = 0x40000;  // past the 0x18000 bytes of the tree
  std::vector<uint8_t> block;
  if (costly) {
    block = costly_version_block(1000);
  } else {
    block = version_bytes(version_root(
        {string_file_info({string_table(u"040904B0", {version_string(u"CompanyName", u"Corvelane"),
                                                      version_string(u"FileVersion", u"1.0")})}),
         var_file_info({version_var(u"Translation", {0x0409, 0x04B0})})}));
  }
  auto languages = std::make_shared<ResourceTable>();
  for (uint32_t i = 0; i < 4094; ++i) {
    ResourceEntry e = resource_data(i, {});
    e.data_rva = kBlockRva;
    e.data_size = static_cast<uint32_t>(block.size());
    languages->entries.push_back(e);
  }
  auto names = resource_table({resource_dir(1, languages)});
  ResourceTable root;
  for (int i = 0; i < 7; ++i) root.entries.push_back(resource_dir(16, names));
  PeBuilder b;
  b.add_section(".rsrc", 0x1000, resource_directory(0x1000, root), 0x40000040);
  b.add_section(".ver", kBlockRva, block, 0x40000040);
  b.directory(2, 0x1000, 0x100);
  return b.build();
}

void BM_VersionWalksCostly(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = version_walks_image(true);
  parse(state, bytes);
}

void BM_VersionWalksOrdinary(benchmark::State& state) {
  static const std::vector<uint8_t> bytes = version_walks_image(false);
  parse(state, bytes);
}

BENCHMARK(BM_MingwExe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AliasedDynamicRelocations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LimitsEverywhere)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportForwarders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BoundImportLongNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersionWalksCostly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VersionWalksOrdinary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
