#pragma once

// Mounts that a root test process may make only where nobody else sees them:
// in a mount namespace of its own (the test runs it under
// `unshare -m --propagation private`).

#include <string>

namespace av::test {

/// Whether this process has a mount namespace other than its parent's.
bool in_own_mount_namespace();

/// Whether this process has a mount namespace of its own and a tmpfs on /tmp.
bool has_private_tmp();

/// Makes every mount private and mounts a fresh tmpfs of `size` (a mount
/// option such as "256m") on /tmp, only in a mount namespace of its own;
/// false with the reason in `error` otherwise or when a step fails.
bool mount_private_tmp(const std::string& size, std::string* error);

}  // namespace av::test
