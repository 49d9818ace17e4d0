#include <sys/stat.h>

#include <array>
#include <string_view>

#include "foundation/paths.hpp"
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

bool is_system_location(const std::filesystem::path& path) {
  const std::string text = path_str(path);
  bool under_system_folder = false;
  for (std::string_view prefix : kSystemPrefixes) {
    if (std::string_view(text).starts_with(prefix)) under_system_folder = true;
  }
  if (!under_system_folder) return false;
  struct stat st;
  if (::stat(text.c_str(), &st) != 0) return false;
  return st.st_uid == 0 && (st.st_mode & 0022) == 0;
}

bool os_trusts_file(const std::filesystem::path&, std::string*) { return false; }

}  // namespace av
