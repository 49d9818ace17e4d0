#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace av::test {

/// A temporary folder inside a system folder, mode 0755 (created, and removed
/// again, when the parent does not exist yet). Needs root for the system folders.
class SystemTempDir {
 public:
  explicit SystemTempDir(const std::filesystem::path& parent) {
    std::error_code ec;
    if (!std::filesystem::exists(parent, ec)) {
      std::filesystem::create_directories(parent, ec);
      created_parent_ = parent;
    }
    std::string pattern = (parent / "corvelane-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot create a folder in " << parent;
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms(0755), ec);
  }
  ~SystemTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    if (!created_parent_.empty()) std::filesystem::remove(created_parent_, ec);
  }
  SystemTempDir(const SystemTempDir&) = delete;
  SystemTempDir& operator=(const SystemTempDir&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
  std::filesystem::path created_parent_;
};

}  // namespace av::test
