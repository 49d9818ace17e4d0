// "--scan --quarantine" of detected files whose names are not UTF-8: they are
// quarantined like any other, and the index keeps their names' bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/program_fixture.hpp"
#include "cli/quarantine_index.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

TEST_F(ProgramTest, QuarantineTakesNamesThatAreNotUtf8) {
  // One named on the command line, one met in a folder walk.
  const std::string named = "named-\xff.com";
  const std::string inner = "found-\xfe\x80.com";
  write_bytes(work / named, eicar());
  fs::create_directories(work / "dir");
  write_bytes(work / "dir" / inner, eicar());

  const CapturedResult result = run({"--scan", "--quarantine", named, "dir"}, true);
  EXPECT_EQ(result.out, "MALWARE  " + named + kEicarLine + "  quarantined\n" + "MALWARE  dir/" +
                            inner + kEicarLine +
                            "  quarantined\n"
                            "2 threat(s) found, 0 scan error(s).\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / named)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "dir" / inner)));

  const nlohmann::json index = quarantine_index(data);
  ASSERT_TRUE(index.is_array()) << json_text(index);
  ASSERT_EQ(index.size(), 2u) << json_text(index);
  const std::string work_text = fs::canonical(work).string();
  EXPECT_EQ(index[0].value("original_path", ""), work_text + "/named-" + kFffd + ".com");
  EXPECT_EQ(index[0].value("original_path_hex", ""), hex_of(work_text + "/" + named));
  EXPECT_EQ(index[1].value("original_path", ""),
            work_text + "/dir/found-" + kFffd + kFffd + ".com");
  EXPECT_EQ(index[1].value("original_path_hex", ""), hex_of(work_text + "/dir/" + inner));
  for (const nlohmann::json& item : index) {
    EXPECT_EQ(item.value("name", ""), "Eicar-Test-Signature");
    EXPECT_EQ(item.value("size", 0), static_cast<int64_t>(eicar().size()));
  }
}

}  // namespace
}  // namespace av::test
