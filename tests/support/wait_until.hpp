#pragma once

#include <chrono>
#include <functional>

namespace av::test {

/// Polls `condition` until it holds; false when `timeout` passes first. For
/// waits on another process, which no event of this one announces.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

}  // namespace av::test
