#pragma once

#include <atomic>

namespace av {

/// Whether the caller of a scan asked it to end; `cancel` may be null (nothing
/// cancels). Looked at between pieces of work, so relaxed order is enough.
inline bool cancel_requested(const std::atomic<bool>* cancel) {
  return cancel && cancel->load(std::memory_order_relaxed);
}

}  // namespace av
