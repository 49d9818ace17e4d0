// Classifies arbitrary bytes with the archive step on, and checks that reading
// an archive's directory in small windows agrees with reading it whole.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "scan/scanner.hpp"
#include "scan/zip_reader.hpp"

namespace {

/// What the reader yields for `bytes`, entry by entry.
std::string read_all(const uint8_t* data, size_t size, size_t entries_per_open, bool& opened) {
  av::ZipReader reader(entries_per_open);
  opened = reader.open(av::ByteView(data, size));
  if (!opened) return {};
  std::string out = std::to_string(reader.entry_count());
  for (uint64_t i = 0; i < reader.entry_count() && i < 64; ++i) {
    av::ZipEntry entry;
    if (!reader.stat(i, entry)) {
      out += "|stat";
      continue;
    }
    out += "|" + entry.name + ":" + std::to_string(entry.size) + (entry.supported ? "s" : "u");
    std::vector<uint8_t> content;
    if (entry.supported && entry.size <= 1 << 20 && reader.extract(i, entry.size, content)) {
      out.append(content.begin(), content.end());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const av::Scanner scanner(nullptr, nullptr);
  const std::vector<uint8_t> bytes(data, data + size);
  const av::Threat threat = scanner.scan_bytes(bytes, "fuzz");
  if (threat.sha256.size() != 64) std::abort();

  bool whole_opened = false;
  bool windowed_opened = false;
  const std::string whole = read_all(data, size, av::kZipEntriesPerOpen, whole_opened);
  const std::string windowed = read_all(data, size, 2, windowed_opened);
  // Windows may refuse an ambiguous directory, but never read it differently.
  if (windowed_opened && (!whole_opened || windowed != whole)) std::abort();
  return 0;
}
