#pragma once

// Runs the foundation probe (see probe/foundation_probe.cpp) in a child process
// with a clean environment, optionally as an unprivileged user.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/process.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace av::test {

/// A temporary folder that any user may write, holding a copy of the probe:
/// the copy's folder is its program folder.
class ProbeFolder {
 public:
  ProbeFolder() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    std::filesystem::copy_file(AV_FOUNDATION_PROBE, probe());
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path probe() const { return dir_ / "foundation_probe"; }
  /// `text` with every "{tmp}" replaced by this folder's path.
  std::string expand(std::string text) const {
    const std::string marker = "{tmp}";
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      text.replace(at, marker.size(), path().string());
    }
    return text;
  }

 private:
  TempDir dir_;
};

struct ProbeCall {
  /// Switch to the unprivileged user first (needs root; tests skip otherwise).
  bool as_user = false;
  /// The child's whole environment, "NAME=value" entries ("{tmp}" expanded).
  std::vector<std::string> env;
  /// Working folder ("{tmp}" expanded).
  std::string cwd = "{tmp}";
  std::vector<std::string> queries;
};

/// Runs the probe of `folder` (or `program` when given) and answers its output
/// lines; fails the test when it does not exit with 0.
inline std::vector<std::string> run_probe(const ProbeFolder& folder, const ProbeCall& call,
                                          const std::filesystem::path& program = {}) {
  std::vector<std::string> argv;
  if (call.as_user && ::geteuid() == 0) {
    const std::string id = std::to_string(kUnprivilegedId);
    argv = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
  }
  argv.insert(argv.end(), {"env", "-i", "-C", folder.expand(call.cwd)});
  for (const auto& entry : call.env) argv.push_back(folder.expand(entry));
  argv.push_back((program.empty() ? folder.probe() : program).string());
  for (const auto& query : call.queries) argv.push_back(folder.expand(query));

  std::string output;
  const int status = run_process(argv, &output, nullptr);
  EXPECT_EQ(status, 0) << "probe failed; output: " << output;
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace av::test
