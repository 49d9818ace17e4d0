#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace ember {

/// The parser's warnings in the order produced. Every text is kept up to
/// `kExactWarnings` entries; beyond that only texts not yet present are added,
/// so a crafted file that warns once per record cannot grow the list without
/// bound, while the set of distinct texts (what feature extraction reads) stays
/// exactly the same.
class WarningList {
 public:
  /// Entries kept verbatim, repeats included; past this only new texts join.
  static constexpr size_t kExactWarnings = 10'000;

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
  std::vector<std::string> texts_;
  /// Every distinct text, filled once the list reaches `kExactWarnings`.
  std::unordered_set<std::string> seen_;
};

}  // namespace ember
