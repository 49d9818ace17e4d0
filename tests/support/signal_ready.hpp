#pragma once

#include <sys/types.h>

#include <chrono>

namespace av::test {

/// Waits until process `pid` has a handler installed for `signal` (its
/// "SigCgt" mask in /proc), so that a signal sent afterwards reaches the
/// handler rather than the default action. False when `timeout` passes first
/// or the process is gone.
bool wait_until_caught(pid_t pid, int signal, std::chrono::milliseconds timeout);

}  // namespace av::test
