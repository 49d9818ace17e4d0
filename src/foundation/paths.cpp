#include "foundation/paths.hpp"

#include <unistd.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <string_view>
#include <system_error>

#include "foundation/environment.hpp"
#include "foundation/files.hpp"
#include "foundation/private_folders.hpp"

namespace av {
namespace {

/// Room for the link of the executable; longer targets are cut at 4095 bytes.
constexpr size_t kExeLinkBuffer = 4096;

constexpr std::string_view kDocumentsKey = "XDG_DOCUMENTS_DIR=";
/// Larger than any user-dirs.dirs; a larger file is read as none.
constexpr uint64_t kUserDirsMaxBytes = 64 * 1024;

std::filesystem::path choose_data_dir() {
  if (auto value = get_env("AV_DATA_DIR")) return u8path(*value);
  if (is_elevated()) return system_data_dir();
  if (auto xdg = get_env("XDG_DATA_HOME"); xdg && !xdg->empty()) {
    return u8path(*xdg) / kDataFolderName;
  }
  return u8path(get_env("HOME").value_or(".")) / ".local" / "share" / kDataFolderName;
}

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

/// The documents folder named in user-dirs.dirs, with quotes and "$HOME"
/// resolved, or empty when the file has no such line.
std::string configured_documents_dir(const std::string& home) {
  // Read like any file another user may own (a HOME kept through sudo):
  // without waiting on a FIFO or a lease, and bounded.
  std::istringstream in(read_file(u8path(home) / ".config" / "user-dirs.dirs", kUserDirsMaxBytes));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(kDocumentsKey)) continue;
    std::string value = line.substr(kDocumentsKey.size());
    if (value.size() > 1 && value.front() == '"') value = value.substr(1, value.size() - 2);
    if (value.starts_with("$HOME")) value.replace(0, 5, home);
    return value;
  }
  return {};
}

}  // namespace

std::filesystem::path u8path(const std::string& text) { return std::filesystem::path(text); }

std::string path_str(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path exe_dir() {
  char buffer[kExeLinkBuffer] = {};
  const ssize_t n = ::readlink("/proc/self/exe", buffer, kExeLinkBuffer - 1);
  if (n <= 0) return std::filesystem::current_path();
  return u8path(std::string(buffer, ::strnlen(buffer, static_cast<size_t>(n)))).parent_path();
}

std::filesystem::path data_dir() {
  // Request threads may ask first; the lock makes that first computation
  // happen once. An empty answer is not remembered.
  static std::mutex mutex;
  static std::filesystem::path remembered;
  std::lock_guard lock(mutex);
  if (!remembered.empty()) return remembered;

  std::filesystem::path folder = choose_data_dir();
  // A folder that cannot be made fails later, where it is used.
  if (!folder.empty()) make_private_folders(folder);
  remembered = folder;
  return folder;
}

std::filesystem::path system_data_dir() { return kSystemDataDir; }

std::filesystem::path home_dir() { return u8path(get_env("HOME").value_or("/root")); }

std::filesystem::path documents_dir() {
  const std::string home = get_env("HOME").value_or(".");
  const std::filesystem::path configured = u8path(configured_documents_dir(home));
  if (!configured.empty() && is_folder(configured)) return configured;
  const std::filesystem::path documents = u8path(home) / "Documents";
  if (is_folder(documents)) return documents;
  return u8path(home);
}

}  // namespace av
