#pragma once

#include <string_view>

namespace av {

/// The single-page interface, compiled in from the bytes of ui/index.html.
std::string_view embedded_page();

}  // namespace av
