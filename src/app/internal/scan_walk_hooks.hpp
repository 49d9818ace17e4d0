#pragma once

// Seam through which tests reach the moment between opening a scan root and
// taking its type, its walk and its exclusions from it. Nothing sets it in the
// program.

#include <functional>

namespace av::internal {

/// Runs, when set, right after `walk_scan_root` opened its root.
std::function<void()>& after_scan_root_opened();

}  // namespace av::internal
