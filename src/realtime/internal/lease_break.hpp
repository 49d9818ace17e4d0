#pragma once

#include <cstdint>

namespace av::internal {

/// The kernel's default lease-break time, when its setting cannot be read.
inline constexpr int64_t kDefaultLeaseBreakMs = 45'000;
/// Past the lease-break time, so that the kernel has surely taken the lease.
inline constexpr int64_t kLeaseRetryMarginMs = 1'000;

/// How long after a read that a lease refused a file can be read again:
/// another process's write lease makes every other open wait for the
/// kernel's lease-break time (/proc/sys/fs/lease-break-time), after which
/// the kernel takes the lease away. That time plus a margin.
int64_t lease_retry_ms();

}  // namespace av::internal
