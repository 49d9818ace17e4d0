#pragma once

// The quarantine store's seams for the life of a test object, for suites that
// link the store.

#include <functional>
#include <utility>

#include "quarantine/internal/hooks.hpp"

namespace av::test {

/// Sets the store's hooks for the life of the object and clears them after.
class HookGuard {
 public:
  explicit HookGuard(std::function<void(internal::QuarantineStage)> at_stage,
                     decltype(internal::QuarantineHooks::link_at) link_at = nullptr) {
    internal::quarantine_hooks().at_stage = std::move(at_stage);
    internal::quarantine_hooks().link_at = link_at;
  }
  ~HookGuard() { internal::quarantine_hooks() = {}; }
  HookGuard(const HookGuard&) = delete;
  HookGuard& operator=(const HookGuard&) = delete;
};

}  // namespace av::test
