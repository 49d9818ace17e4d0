#include "pe/warning_list.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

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

}  // namespace
}  // namespace ember
