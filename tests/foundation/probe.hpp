#pragma once

// Runs the foundation probe (see probe/foundation_probe.cpp) in a child process
// with a clean environment, optionally as an unprivileged user.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/captured_process.hpp"
#include "support/probe_folder.hpp"
#include "support/unprivileged_user.hpp"

namespace av::test {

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
  std::vector<std::string> argv = {"env", "-i", "-C", folder.expand(call.cwd)};
  for (const auto& entry : call.env) argv.push_back(folder.expand(entry));
  argv.push_back((program.empty() ? folder.probe() : program).string());
  for (const auto& query : call.queries) argv.push_back(folder.expand(query));
  if (call.as_user) argv = as_unprivileged(std::move(argv));

  ProcessOptions options;
  options.argv = std::move(argv);
  const CapturedResult result = run_captured(options);
  EXPECT_EQ(result.status, 0) << "probe failed; output: " << result.out;
  std::vector<std::string> lines;
  std::istringstream in(result.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace av::test
