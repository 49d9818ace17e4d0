#pragma once

#include <filesystem>
#include <mutex>

#include "foundation/unique_fd.hpp"

namespace av::internal {

/// The locks of one public operation, in their order: the store's mutex
/// (threads of this process), then an exclusive flock on the quarantine folder
/// (other processes sharing it). When the folder cannot be opened or locked
/// the operation runs under the mutex alone: a missing folder holds nothing
/// to protect, and a file system without locks should not stop the store.
class StoreLock {
 public:
  StoreLock(std::mutex& mutex, const std::filesystem::path& dir);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  UniqueFd folder_;
};

}  // namespace av::internal
