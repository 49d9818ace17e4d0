// The resource and version walks' warnings in the warning group. Rows are
// worked out from the template list: the suffix pass first, then the
// longest fitting prefix.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "features/feature_vector.hpp"
#include "features/warning_templates.hpp"
#include "support/pe_builder.hpp"
#include "support/pe_resources.hpp"

namespace ember {
namespace {

using feature_offset::kWarnings;

TEST(ResourceWarningTemplates, EachWarningChoosesItsRow) {
  struct Case {
    std::string warning;
    std::optional<size_t> row;
  };
  const std::string cant_read = ". Can't read unicode string at offset 0x2462";
  const std::string version = "Error parsing the version information, attempting to read ";
  const Case cases[] = {
      {"Corrupt header \"VS_FIXEDFILEINFO\" at file offset 520. Exception: 'Data length less than "
       "expected header length.'",
       3},
      {"Error parsing a resource directory data entry, the RVA is invalid: 0x9000", 7},
      {"Error parsing resource of type RT_STRING at RVA 0x9000 with size 16", 9},
      {"Error parsing StringFileInfo/VarFileInfo struct", 10},
      {"Error parsing the resources directory. Excessively nested table depth 33 (>32)", 18},
      {"Error parsing the resources directory. The directory contains 4097 entries (>4096)", 19},
      {"Error parsing the resources directory. The file contains at least 32769 entries (>32768)",
       20},
      // Row 21 has a full stop where this warning has a comma.
      {"Error parsing the resources directory, Entry 3 is invalid, RVA = 0x21fb. ", std::nullopt},
      {"Error parsing the resources directory, attempting to read entry name. Entry names overlap "
       "0x2104",
       22},
      {version + "OffsetToData with RVA: 0x9000", 24},
      {version + "VS_VERSION_INFO string" + cant_read, 25},
      {version + "VarFileInfo Var string" + cant_read, 26},
      {version + "StringFileInfo string" + cant_read, 27},
      {version + "StringTable string" + cant_read, 28},
      {version + "StringTable Key string" + cant_read, 29},
      // Row 30 lacks "attempting".
      {version + "StringTable Value string" + cant_read, std::nullopt},
      {"Failed rendering pascal string, attempting to read from RVA 0x2300", 34},
      {"Invalid resources directory. Can't read directory data at RVA: 0x9000", 51},
      {"Invalid resources directory. Can't parse directory data at RVA: 0x21f8", 52},
      {"Invalid VS_VERSION_INFO block: None", 55},
      {"Resource size 0x10000 exceeds file size 0x800, overlapping resources found.", 60},
  };
  for (const Case& c : cases) EXPECT_EQ(choose_warning_template(c.warning), c.row) << c.warning;
}

TEST(ResourceWarningTemplates, ResourceStepWarningsReachTheVector) {
  // A chain of 34 tables (too deep) beside a version resource whose root key
  // is wrong: rows 18 and 55, and nothing of either without the directory.
  using namespace av::test;
  VersionBlock root = version_root({});
  root.key = std::u16string(1, u'X');
  auto chain = resource_table({resource_data(1, {})});
  for (int i = 1; i < 34; ++i) chain = resource_table({resource_dir(1, chain)});
  ResourceTable tree;
  tree.entries = {resource_dir(3, chain), resource_of_type(16, version_bytes(root))};
  PeBuilder b;
  b.add_section(".rsrc", 0x1000, resource_directory(0x1000, tree), 0x40000040);
  b.directory(2, 0x1000, 0x100);
  for (const bool with_directory : {true, false}) {
    if (!with_directory) b.data_directories[2] = {0, 0};
    const std::vector<float> v = extract_features(b.build(), nullptr);
    const float expected = with_directory ? 1.0f : 0.0f;
    EXPECT_EQ(v[kWarnings + 18], expected) << with_directory;
    EXPECT_EQ(v[kWarnings + 55], expected) << with_directory;
  }
}

}  // namespace
}  // namespace ember
