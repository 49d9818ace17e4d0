#pragma once

#include <memory>
#include <string>

namespace av::test {

/// A new, empty text for the standard error of the child `name` (its
/// command line), kept until the running test ends: every failing assertion
/// of the test then also prints what the child wrote there that no earlier
/// failure showed, so that a child's failure is seen with its cause even
/// where the test compares only its output.
std::shared_ptr<std::string> standard_error_shown_on_failure(std::string name);

}  // namespace av::test
