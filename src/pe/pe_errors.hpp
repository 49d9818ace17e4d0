#pragma once

#include <stdexcept>
#include <string>

namespace ember {

/// Malformed data. While the headers or the section table are read it ends the
/// parse; inside a data-directory step it becomes a warning.
class PEFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// The bytes are not to be treated as a PE file at all. Never caught inside
/// the parser: it always ends the parse.
class NotPE : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace ember
