#pragma once

#include <filesystem>
#include <mutex>

#include "foundation/unique_fd.hpp"

namespace av::internal {

/// The locks of one public operation, in their order: the store's mutex
/// (threads of this process), then an exclusive flock on the store's lock
/// file (other processes sharing it), a regular file of mode 0600 that the
/// effective user owns, made when missing. When it cannot be opened or locked
/// the operation runs under the mutex alone: a missing folder holds nothing
/// to protect, a file system without locks should not stop the store, and
/// nothing planted under the name (a link, a FIFO, another user's file) is
/// ever waited on, since another user could hold it for ever.
class StoreLock {
 public:
  StoreLock(std::mutex& mutex, const std::filesystem::path& dir);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  UniqueFd file_;
};

}  // namespace av::internal
