#pragma once

#include <sys/types.h>

#include <filesystem>

namespace av {

/// Mode of the folders the program makes for its own data: its user's alone,
/// as the XDG base-directory convention asks of folders a program creates.
/// Settings, status and found paths in them are nobody else's to read.
inline constexpr mode_t kPrivateFolderMode = 0700;

/// Makes the folder `path` and each missing folder above it, one at a time
/// from the top down, with `kPrivateFolderMode` (less the creation mask). A
/// folder that exists already, or a link to one, is left as it is: its mode
/// is its owner's choice. True when `path` is a folder afterwards.
bool make_private_folders(const std::filesystem::path& path);

}  // namespace av
