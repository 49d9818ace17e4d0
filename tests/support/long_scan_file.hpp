#pragma once

#include <cstdint>
#include <filesystem>

namespace av::test {

/// A sparse file of `mebibytes` above the content limit in `folder`: scanning
/// it hashes all of it (600 MiB by default), long enough to find the job
/// still running. It costs no memory on a tmpfs.
std::filesystem::path long_scan_file(const std::filesystem::path& folder, uint64_t mebibytes = 600);

}  // namespace av::test
