#pragma once

// Seam through which tests reach the moment between choosing (as root:
// checking) the curl a download runs and starting it. Nothing sets it in the
// program.

#include <functional>

namespace av::internal {

/// Runs, when set, after the curl is chosen and before it starts.
std::function<void()>& after_curl_chosen();

}  // namespace av::internal
