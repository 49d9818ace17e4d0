/*
 * Creates long-scan.bin and lengthens it with resize_file, so the added bytes read as zeros
 * without being written.
 */
#include "support/long_scan_file.hpp"

#include "support/temp_dir.hpp"

namespace av::test {

std::filesystem::path long_scan_file(const std::filesystem::path& folder, uint64_t mebibytes) {
  const std::filesystem::path path = folder / "long-scan.bin";
  write_bytes(path, "");
  std::filesystem::resize_file(path, mebibytes * 1024 * 1024);
  return path;
}

}  // namespace av::test
