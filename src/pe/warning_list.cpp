#include "pe/warning_list.hpp"

#include <utility>

namespace ember {

void WarningList::push_back(std::string text) {
  if (texts_.size() < kExactWarnings) {
    texts_.push_back(std::move(text));
    if (texts_.size() == kExactWarnings) seen_.insert(texts_.begin(), texts_.end());
    return;
  }
  // Past the exact part only a text not seen before changes what readers get.
  if (seen_.insert(text).second) texts_.push_back(std::move(text));
}

}  // namespace ember
