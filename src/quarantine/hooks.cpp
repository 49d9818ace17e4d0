/*
 * Keeps one hook set for the whole process, built on first use, and calls its stage callback.
 */
#include "quarantine/internal/hooks.hpp"

namespace av::internal {

QuarantineHooks& quarantine_hooks() {
  static QuarantineHooks hooks;
  return hooks;
}

void reach(QuarantineStage stage) {
  const QuarantineHooks& hooks = quarantine_hooks();
  if (hooks.at_stage) hooks.at_stage(stage);
}

}  // namespace av::internal
