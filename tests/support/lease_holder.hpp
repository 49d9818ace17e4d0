#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/pipe_signal.hpp"

namespace av::test {

/// A process of the unprivileged user (unprivileged_user.hpp) that holds a
/// write lease on each of `files`, which it must own, from its construction
/// until its destruction, and never gives one up when another process opens
/// the file: another user's best try at holding up whoever reads its files.
/// (The kernel takes a lease back itself once the lease-break time, 45 s by
/// default, has passed since an open asked for it.)
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::vector<std::filesystem::path>& files);
  ~LeaseHolder();
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  /// Empty when every lease is held; else why one could not be taken (no
  /// lease is held then).
  const std::string& error() const { return error_; }

 private:
  Signal ready_;
  Signal stop_;
  ChildProcess child_;
  std::string error_;
};

}  // namespace av::test
