#pragma once

#include <filesystem>
#include <string>

namespace av {

/// System-wide data folder, used when the process runs as root.
inline constexpr char kSystemDataDir[] = "/var/lib/corvelane-antivirus";
/// Name of the per-user data folder below the user's data home.
inline constexpr char kDataFolderName[] = "corvelane-antivirus";

/// A path with the same bytes as `text` (paths are UTF-8 on this platform).
std::filesystem::path u8path(const std::string& text);

/// The bytes of `path` as text.
std::string path_str(const std::filesystem::path& path);

/// Folder that holds the running executable (from "/proc/self/exe"); the
/// current working folder when that link cannot be read.
std::filesystem::path exe_dir();

/// The data folder, created on first use: "AV_DATA_DIR" when set (also when
/// empty), else the system data folder for root, else "XDG_DATA_HOME" (when
/// not empty) or "HOME"/.local/share, joined with "corvelane-antivirus". It
/// and its missing parents are made with `make_private_folders`. The first
/// non-empty answer is remembered for the rest of the process.
std::filesystem::path data_dir();

/// The path "/var/lib/corvelane-antivirus"; nothing is created.
std::filesystem::path system_data_dir();

/// "HOME" when set (also when empty), otherwise "/root".
std::filesystem::path home_dir();

/// The user's documents folder: XDG_DOCUMENTS_DIR from ~/.config/user-dirs.dirs
/// when it names an existing folder, else ~/Documents when it exists, else home.
std::filesystem::path documents_dir();

}  // namespace av
