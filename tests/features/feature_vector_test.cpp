#include "features/feature_vector.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace ember {
namespace {

// The position of each group as the models were trained: the running sum of
// the group sizes 7, 256, 256, 177, 74, 224, 1282, 129, 34, 33, 8 and 88.
// The group tests read their values through these names.
TEST(FeatureOffsets, GroupsStartAtTheirTrainedPositions) {
  struct Case {
    const char* group;
    size_t offset;
    size_t trained;
  };
  const Case cases[] = {
      {"general", feature_offset::kGeneral, 0},
      {"byte histogram", feature_offset::kByteHistogram, 7},
      {"byte entropy", feature_offset::kByteEntropy, 263},
      {"strings", feature_offset::kStrings, 519},
      {"header", feature_offset::kHeader, 696},
      {"sections", feature_offset::kSections, 770},
      {"imports", feature_offset::kImports, 994},
      {"exports", feature_offset::kExports, 2276},
      {"data directories", feature_offset::kDataDirectories, 2405},
      {"rich header", feature_offset::kRichHeader, 2439},
      {"authenticode", feature_offset::kAuthenticode, 2472},
      {"warnings", feature_offset::kWarnings, 2480},
  };
  for (const Case& c : cases) EXPECT_EQ(c.offset, c.trained) << c.group;
  EXPECT_EQ(kFeatureCount, 2568u);
}

}  // namespace
}  // namespace ember
