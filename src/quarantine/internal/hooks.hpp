#pragma once

// Seams through which tests reach the moments between the store's steps and
// make the file system answer as others do. Nothing sets them in the program.

#include <functional>

namespace av::internal {

/// Moments inside an operation at which `QuarantineHooks::at_stage` runs.
enum class QuarantineStage {
  /// add: the store is locked, nothing of the path looked at yet.
  AddAsked,
  /// add: the path is resolved and checked, the file not yet opened.
  AddResolved,
  /// add: the file is open and of the size found, not yet copied.
  AddOpened,
  /// add: the payload is written, the file not yet checked again.
  AddCopied,
  /// add: the item is recorded, the file not yet checked and removed.
  AddBeforeUnlink,
  /// restore: the temporary is written and checked, not yet linked.
  RestoreBeforeLink,
  /// restore and remove: the index no longer lists the item, the payload is
  /// not removed.
  BeforePayloadRemoval,
};

struct QuarantineHooks {
  std::function<void(QuarantineStage)> at_stage;
  /// Places a restored file under its name (file systems without hard links
  /// answer EPERM).
  int (*link_at)(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
                 int flags) = nullptr;
};

/// The process's hooks; tests set them and put them back.
QuarantineHooks& quarantine_hooks();

/// Runs the stage hook when one is set.
void reach(QuarantineStage stage);

}  // namespace av::internal
