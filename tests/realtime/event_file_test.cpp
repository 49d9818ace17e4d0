// Each detection names the file its bytes were read from, so that an action
// asked for later takes only that file: also when the result itself names
// none (bytes judged in memory, as the execution check does).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/file_state.hpp"
#include "service_fixtures.hpp"

namespace av::test {
namespace {

TEST(RealtimeEvents, NameTheFileTheDetectionWasReadFrom) {
  TempDir dir;
  const std::string path = (dir / "m").string();
  write_bytes(path, "x");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  StubService stub;
  // The stub's results name no file.
  stub.scans.answer(path, Verdict::Malware);
  stub.realtime->handle(path, nullptr);
  const std::vector<RealtimeEvent> events = stub.events.events();
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].threat.file);
  EXPECT_EQ(*events[0].threat.file, FileState::of(st));
}

}  // namespace
}  // namespace av::test
