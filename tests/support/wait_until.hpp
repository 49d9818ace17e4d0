#pragma once

#include <chrono>
#include <functional>

namespace av::test {

/// Polls `condition` every `poll` until it holds; false when `timeout` passes
/// first. For waits on another thread or process that no event announces; a
/// short `poll` for a wait that races a step of the other side.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace av::test
