#pragma once

#include <filesystem>

namespace av::test {

/// A sparse file above the content limit in `folder`: scanning it hashes
/// 600 MiB, long enough to find the job still running.
std::filesystem::path long_scan_file(const std::filesystem::path& folder);

}  // namespace av::test
