#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ember {

/// Sorts a warning text into the class that decides all a reader takes from
/// it: two texts of one class are interchangeable for that reader, and a
/// negative class contributes nothing.
using WarningClassifier = int (*)(std::string_view text);

/// The parser's warnings in the order produced. Every text is kept up to
/// `kExactWarnings` entries; beyond that only texts not yet present are added,
/// so a crafted file that repeats one warning per record cannot grow the list
/// without bound, while the set of distinct texts stays exactly the same.
/// Texts that differ per record (offsets, addresses) are all distinct, so a
/// reader that only needs their classes passes a classifier: past the exact
/// part a text then joins only when its class is new, which keeps the list
/// bounded by the number of classes and the reader's result unchanged.
class WarningList {
 public:
  /// Entries kept verbatim, repeats included; past this only new texts join.
  static constexpr size_t kExactWarnings = 10'000;

  WarningList() = default;
  explicit WarningList(WarningClassifier classify) : classify_(classify) {}

  /// Appends `text` under the rule above.
  void push_back(std::string text);

  const std::vector<std::string>& texts() const { return texts_; }
  size_t size() const { return texts_.size(); }
  bool empty() const { return texts_.empty(); }
  const std::string& operator[](size_t i) const { return texts_[i]; }
  const std::string& front() const { return texts_.front(); }
  const std::string& back() const { return texts_.back(); }
  std::vector<std::string>::const_iterator begin() const { return texts_.begin(); }
  std::vector<std::string>::const_iterator end() const { return texts_.end(); }

 private:
  /// Records what the texts kept so far hold (distinct texts, or classes).
  void remember(const std::string& text);

  std::vector<std::string> texts_;
  WarningClassifier classify_ = nullptr;
  /// Without a classifier: every distinct text, filled once the list reaches `kExactWarnings`.
  std::unordered_set<std::string> seen_;
  /// With a classifier: every class of the texts kept, filled from the same point.
  std::unordered_set<int> classes_;
};

}  // namespace ember
