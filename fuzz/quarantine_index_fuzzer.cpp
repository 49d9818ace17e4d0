// Loads arbitrary bytes as a quarantine index and as a recovery record. Every
// item that loads must survive its own object's round trip, path bytes
// included; the first one is then deleted, which rewrites the index. Nothing
// is ever restored: a crafted path must not make the fuzzer write outside its
// folder.

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "quarantine/quarantine.hpp"

namespace {

namespace fs = std::filesystem;

/// A scratch folder for the whole run, removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "quarantine-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

/// The id under which the input is also laid down as a recovery record.
constexpr char kRecordId[] = "0123456789abcdef01234567";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  if (scratch.path.empty()) return 0;
  const fs::path dir = scratch.path / "quarantine";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "files", ec);

  const std::string bytes(reinterpret_cast<const char*>(data), size);
  av::write_file(dir / "index.json", bytes);
  av::write_file(dir / "files" / (std::string(kRecordId) + ".json"), bytes);
  av::write_file(dir / "files" / (std::string(kRecordId) + ".qf"), "payload");

  const nlohmann::json value = av::parse_json(bytes);
  av::QuarantineItem item;
  (void)av::item_from_json(value, item);

  av::Quarantine store(dir);
  const std::vector<av::QuarantineItem> items = store.list();
  for (const av::QuarantineItem& listed : items) {
    av::QuarantineItem again;
    // The path's bytes too: a name that is not UTF-8 must survive its object.
    if (!av::item_from_json(listed.to_json(), again) || again.to_json() != listed.to_json() ||
        again.original_path != listed.original_path) {
      __builtin_trap();
    }
  }
  if (!items.empty()) (void)store.remove(items.front().id);
  return 0;
}
