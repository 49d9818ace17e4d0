#pragma once

#include <filesystem>
#include <string>

namespace av {

/// Desktop opener that shows addresses, files and folders to the user.
inline constexpr char kDesktopOpener[] = "xdg-open";

/// Opens `url` in the user's desktop ("xdg-open"); returns at once.
void open_url(const std::string& url);

/// Opens the file or folder `path` in the user's desktop; returns at once.
void open_path(const std::filesystem::path& path);

/// Opens the folder that holds `path`; returns at once.
void reveal_path(const std::filesystem::path& path);

}  // namespace av
