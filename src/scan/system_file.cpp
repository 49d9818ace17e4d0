/*
 * Decides whether a path names a file of the operating system: its text must start with a listed
 * folder, and its stat data must show root as owner and no write bit for group or others. The
 * path-only overload takes a fresh stat and hands it to the other one, while names_system_file
 * first makes sure that the path leads to a regular file and to the one that was scanned.
 */
#include <sys/stat.h>

#include <array>
#include <string_view>

#include "foundation/paths.hpp"
#include "scan/internal/system_file_rule.hpp"
#include "scan/scanner.hpp"

namespace av {
namespace {

/// Folders whose root-owned, not group- or world-writable files belong to the
/// operating system or to packages installed by the administrator.
constexpr std::array<std::string_view, 12> kSystemPrefixes = {
    "/usr/", "/bin/",  "/sbin/", "/lib/",  "/lib32/", "/lib64/",
    "/libx32/", "/boot/", "/etc/", "/snap/", "/var/lib/flatpak/", "/opt/",
};

}  // namespace

namespace {

bool under_system_folder(const std::string& text) {
  for (std::string_view prefix : kSystemPrefixes) {
    if (std::string_view(text).starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

bool is_system_location(const std::filesystem::path& path) {
  const std::string text = path_str(path);
  if (!under_system_folder(text)) return false;
  struct stat st;
  if (::stat(text.c_str(), &st) != 0) return false;
  return is_system_location(path, st);
}

bool is_system_location(const std::filesystem::path& path, const struct stat& st) {
  // Mode 0644 passes; 0664 fails, because 0664 & 0022 leaves 0020.
  return under_system_folder(path_str(path)) && st.st_uid == 0 && (st.st_mode & 0022) == 0;
}

bool os_trusts_file(const std::filesystem::path&, std::string*) { return false; }

namespace internal {

bool names_system_file(const std::string& path_text, const Scanner::FileIdentity* scanned) {
  const std::filesystem::path path = u8path(path_text);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A null `scanned` skips this comparison. Otherwise both numbers must match, since an inode
  // number is unique only within its device.
  if (scanned && (static_cast<uint64_t>(st.st_dev) != scanned->device ||
                  static_cast<uint64_t>(st.st_ino) != scanned->inode)) {
    return false;
  }
  std::string publisher;
  return os_trusts_file(path, &publisher) || is_system_location(path, st);
}

}  // namespace internal

}  // namespace av
