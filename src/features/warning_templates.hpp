#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ember {

inline constexpr size_t kWarningTemplateCount = 87;

/// Texts matched against the PE parser's warnings, in vector order: "...X"
/// fits a warning ending with X, "X..." one beginning with X.
extern const std::array<const char*, kWarningTemplateCount> warning_templates;

/// The template chosen for one warning: the fitting "..." suffix template with
/// the longest suffix, else the fitting prefix template with the longest
/// prefix (the earlier row on equal length); nothing when none fits.
std::optional<size_t> choose_warning_template(std::string_view warning);

/// The row `choose_warning_template` picks, or -1 for none: all the warnings
/// group takes from a warning, so the parser may drop texts of a known class.
int warning_template_class(std::string_view warning);

/// The warnings group: for each template 1.0 when some distinct warning chose
/// it, then the number of templates chosen.
void append_warning_features(std::vector<float>& out, const std::vector<std::string>& warnings);

}  // namespace ember
