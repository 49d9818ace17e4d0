// A local user swaps a folder for a symbolic link while the path of a file
// written into it waits for the worker: the service must scan, report and
// quarantine only the file the event named, never the file behind the link
// (as root: a root-only file the user could not read).

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "foundation/encoding.hpp"
#include "foundation/files.hpp"
#include "foundation/sha256.hpp"
#include "quarantine/quarantine.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/realtime.hpp"
#include "realtime_test_access.hpp"
#include "scan/scanner.hpp"
#include "service_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Long enough for a path queued now to be due and handled.
constexpr auto kPastDue = std::chrono::milliseconds(internal::kQuietMs) + 1500ms;

std::string digest_of(const std::string& content) {
  return to_hex(sha256(content.data(), content.size()));
}

/// The user's folder `o/d` holding `mal.txt`, and another folder, `secret`
/// (mode 0700), holding a file of the same name with other content.
struct SwapTree {
  explicit SwapTree(const std::string& content, const std::string& secret_content)
      : user_file((dir / "o" / "d" / "mal.txt").string()),
        moved_file((dir / "o" / "away" / "mal.txt").string()),
        secret_file((dir / "secret" / "mal.txt").string()),
        secret_content(secret_content) {
    fs::create_directories(dir / "o" / "d");
    fs::create_directories(dir / "secret");
    write_bytes(user_file, content);
    write_bytes(secret_file, secret_content);
    fs::permissions(secret_file, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir / "secret", fs::perms::owner_all);
  }
  /// The user moves `o/d` away and puts a link to `secret` in its place.
  void swap() const {
    fs::rename(dir / "o" / "d", dir / "o" / "away");
    fs::create_directory_symlink(dir / "secret", dir / "o" / "d");
  }

  TempDir dir;
  const std::string user_file;
  const std::string moved_file;
  const std::string secret_file;
  const std::string secret_content;
};

TEST(FolderSwappedForALink, TheFileBehindItIsNeverScanned) {
  SwapTree tree("x", "secret");
  StubService stub;
  stub.scans.answer(tree.user_file, Verdict::Malware);
  stub.scans.answer(tree.moved_file, Verdict::Malware);
  ASSERT_TRUE(stub.realtime->start());
  stub.realtime->enqueue(tree.user_file);
  tree.swap();
  EXPECT_FALSE(stub.scans.wait_for(tree.user_file, kPastDue)) << "scanned through the link";
  EXPECT_TRUE(stub.events.events().empty());

  // The same file under the name it has now is scanned as usual.
  stub.realtime->enqueue(tree.moved_file);
  EXPECT_TRUE(stub.scans.wait_for(tree.moved_file, kPastDue));
  EXPECT_TRUE(stub.events.wait_for_count(1, 1000ms));
}

// The whole way with the real scanner and store: nothing of the file behind
// the link is scanned, reported or quarantined.
TEST(FolderSwappedForALink, TheFileBehindItStaysAndItsDigestIsNeverReported) {
  SwapTree tree(eicar(), eicar() + "\nanother file with the test string\n");
  StoreFixture fixture;
  EventLog events;
  Realtime realtime(std::make_shared<Scanner>(nullptr, nullptr), fixture.store, fixture.data());
  RealtimeTestAccess::inotify_only(realtime);
  realtime.on_event = events.callback();
  ASSERT_TRUE(realtime.start());
  realtime.enqueue(tree.user_file);
  tree.swap();
  EXPECT_FALSE(events.wait_for_count(1, kPastDue));
  EXPECT_EQ(read_file(tree.secret_file), tree.secret_content);
  EXPECT_TRUE(fixture.store->list().empty());

  realtime.enqueue(tree.moved_file);
  ASSERT_TRUE(events.wait_for_count(1, kPastDue));
  const RealtimeEvent event = events.events()[0];
  EXPECT_EQ(event.path, tree.moved_file);
  EXPECT_TRUE(event.quarantined);
  EXPECT_EQ(event.threat.sha256, digest_of(eicar()));
  EXPECT_EQ(read_file(tree.secret_file), tree.secret_content);
}

// The swap comes while the file is being scanned: the scan read the user's
// file, and the quarantine takes that file or nothing.
TEST(FileSwappedDuringItsScan, OnlyTheScannedFileIsQuarantined) {
  const struct {
    const char* name;
    bool folder_to_link;
  } cases[] = {{"folder swapped for a link", true}, {"file replaced", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwapTree tree("the user's file", "another file");
    const std::string swapped_in = c.folder_to_link ? tree.secret_file : tree.user_file;
    StoreFixture fixture;
    EventLog events;
    Realtime realtime(nullptr, fixture.store, fixture.data());
    RealtimeTestAccess::inotify_only(realtime);
    RealtimeTestAccess::scan_with(realtime, [&](const std::string& path) {
      if (c.folder_to_link) {
        tree.swap();
      } else {
        fs::rename(tree.user_file, tree.user_file + ".old");
        write_bytes(tree.user_file, "another file");
      }
      return verdict_for(path, Verdict::Malware);
    });
    realtime.on_event = events.callback();
    ASSERT_TRUE(realtime.start());
    realtime.enqueue(tree.user_file);
    ASSERT_TRUE(events.wait_for_count(1, kPastDue));
    realtime.stop();
    EXPECT_FALSE(events.events()[0].quarantined);
    EXPECT_EQ(read_file(swapped_in), "another file");
    EXPECT_TRUE(fixture.store->list().empty());
  }
}

}  // namespace
}  // namespace av::test
