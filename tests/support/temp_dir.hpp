#pragma once

#include <filesystem>
#include <string_view>

namespace av::test {

/// A fresh folder under the system's temporary folder, removed with its content
/// when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

/// Writes `bytes` to `path` as they are; fails the calling test on error.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace av::test
