#include "pe/warning_list.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

namespace ember {
namespace {

TEST(WarningList, ExactUpToTheLimitThenOnlyNewTexts) {
  WarningList list;
  const size_t limit = WarningList::kExactWarnings;
  // Repeats are kept while the list is below the limit.
  for (size_t i = 0; i < limit - 1; ++i) list.push_back("same");
  list.push_back("last exact");
  ASSERT_EQ(list.size(), limit);
  EXPECT_EQ(list[0], "same");
  EXPECT_EQ(list[limit - 2], "same");
  EXPECT_EQ(list.back(), "last exact");

  // Past it, a text already present is dropped, a new one is appended once.
  list.push_back("same");
  list.push_back("last exact");
  EXPECT_EQ(list.size(), limit);
  list.push_back("new");
  list.push_back("new");
  list.push_back("newer");
  EXPECT_EQ(list.size(), limit + 2);
  EXPECT_EQ(list[limit], "new");
  EXPECT_EQ(list[limit + 1], "newer");

  const std::set<std::string> distinct(list.begin(), list.end());
  EXPECT_EQ(distinct, (std::set<std::string>{"same", "last exact", "new", "newer"}));
}

TEST(WarningList, ManyDistinctTextsAreAllKept) {
  WarningList list;
  for (size_t i = 0; i < WarningList::kExactWarnings + 50; ++i) {
    std::string text = "w";
    text += std::to_string(i % (WarningList::kExactWarnings + 25));
    list.push_back(text);
  }
  // Texts 0 to 24 repeat after the limit and are dropped; 10000 to 10024 are new.
  EXPECT_EQ(list.size(), WarningList::kExactWarnings + 25);
  EXPECT_EQ(list.back(), "w10024");
}

/// Classes by the text's first letter: "a..." 0, "b..." 1, anything else none.
int first_letter_class(std::string_view text) {
  if (text.starts_with("a")) return 0;
  if (text.starts_with("b")) return 1;
  return -1;
}

TEST(WarningList, WithAClassifierOnlyNewClassesJoinPastTheExactPart) {
  WarningList list(&first_letter_class);
  // The exact part holds class 0 and texts of no class.
  for (size_t i = 0; i < WarningList::kExactWarnings; ++i) {
    list.push_back((i % 2 ? "a at " : "x at ") + std::to_string(i));
  }
  ASSERT_EQ(list.size(), WarningList::kExactWarnings);
  // Texts that differ per record: only the first of class 1 joins; class 0 is
  // already present and classless texts add nothing for the reader.
  for (size_t i = 0; i < 100'000; ++i) {
    list.push_back("a at " + std::to_string(i + 1'000'000));
    list.push_back("x at " + std::to_string(i + 1'000'000));
    list.push_back("b at " + std::to_string(i + 1'000'000));
  }
  EXPECT_EQ(list.size(), WarningList::kExactWarnings + 1);
  EXPECT_EQ(list.back(), "b at 1000000");
}

}  // namespace
}  // namespace ember
