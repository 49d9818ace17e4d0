#pragma once

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace av::test {

/// A temporary folder that any user may write, holding a copy of a test
/// program (a probe) under the program's own name: the copy's folder is its
/// program folder, and an unprivileged child can run it and keep its data
/// and home folders beside it.
class ProbeFolder {
 public:
  explicit ProbeFolder(const std::filesystem::path& program);

  const std::filesystem::path& path() const { return dir_.path(); }
  const std::filesystem::path& probe() const { return probe_; }
  /// `text` with every "{tmp}" replaced by this folder's path.
  std::string expand(std::string text) const;

 private:
  TempDir dir_;
  std::filesystem::path probe_;
};

}  // namespace av::test
