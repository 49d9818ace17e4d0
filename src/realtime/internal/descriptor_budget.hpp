#pragma once

#include <cstddef>

namespace av::internal {

/// Largest fanotify read: 170 events, each of which opens a descriptor.
inline constexpr size_t kMaxEventReadBytes = 4096;

/// Raises the soft limit of open descriptors to the hard limit. The kernel
/// opens one descriptor per fanotify event it hands over; past the limit it
/// drops write events and refuses executions.
void raise_descriptor_limit();

/// Bytes to read from a fanotify descriptor at once, so that the events of one
/// read fit into half of the descriptors still free (the other half stays for
/// the rest of the process): a whole number of `event_bytes`, at most
/// `kMaxEventReadBytes`. `held_events` events read before are still open
/// (their checks run on other threads). Without free descriptors the answer
/// is 0 while some are held, since each of them frees one when done; with
/// none held it is one event, so that the monitor never waits for nothing
/// (the kernel then refuses that event's execution or drops its write).
size_t event_read_size(size_t event_bytes, size_t held_events);

/// The read size for `free_descriptors` descriptors still free.
size_t event_read_size_for(size_t free_descriptors, size_t held_events, size_t event_bytes);

}  // namespace av::internal
