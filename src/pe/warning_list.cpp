#include "pe/warning_list.hpp"

#include <utility>

namespace ember {

void WarningList::remember(const std::string& text) {
  if (classify_) {
    classes_.insert(classify_(text));
  } else {
    seen_.insert(text);
  }
}

void WarningList::push_back(std::string text) {
  if (texts_.size() < kExactWarnings) {
    texts_.push_back(std::move(text));
    if (texts_.size() == kExactWarnings) {
      for (const std::string& kept : texts_) remember(kept);
    }
    return;
  }
  // Past the exact part only a text that changes what readers get joins.
  if (classify_) {
    const int cls = classify_(text);
    if (cls >= 0 && classes_.insert(cls).second) texts_.push_back(std::move(text));
    return;
  }
  if (seen_.insert(text).second) texts_.push_back(std::move(text));
}

}  // namespace ember
