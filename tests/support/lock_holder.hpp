#pragma once

#include <filesystem>
#include <string>

#include "support/child_process.hpp"
#include "support/pipe_signal.hpp"

namespace av::test {

/// A process of the unprivileged user (unprivileged_user.hpp) that holds a
/// shared flock on `top` and on every folder and file below it that it can
/// open (never through a link, never waiting on a FIFO), from its
/// construction until `release` or its destruction: another user's best try
/// at holding up whoever locks anything there.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& top);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  /// Lets go of the locks: the paths that were held, one a line.
  std::string release();

 private:
  Signal ready_;
  Signal stop_;
  ChildProcess child_;
};

}  // namespace av::test
