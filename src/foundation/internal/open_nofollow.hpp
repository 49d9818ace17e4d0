#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "foundation/unique_fd.hpp"

namespace av::internal {

/// `open_regular_nofollow` where the kernel has no openat2: the folders one
/// at a time, then the file in the last of them.
UniqueFd open_regular_by_components(const std::filesystem::path& path, struct stat& st,
                                    std::error_code* error);

}  // namespace av::internal
