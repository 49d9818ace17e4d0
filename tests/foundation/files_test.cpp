#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

/// Names in `folder`, sorted.
std::vector<std::string> listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

/// 200 KiB in which every byte value occurs, NUL included.
std::string binary_content() {
  std::string bytes(200 * 1024, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

TEST(ReadFile, ReturnsTheWholeFile) {
  TempDir dir;
  for (const std::string& content :
       {std::string("settings"), std::string("a\0b", 3), binary_content()}) {
    write_bytes(dir / "file", content);
    EXPECT_EQ(read_file(dir / "file"), content);
  }
}

TEST(ReadFile, GivesEmptyTextForWhatCannotBeRead) {
  TempDir dir;
  write_bytes(dir / "empty", "");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO without a writer would block a plain open; /dev/zero never ends.
  for (const std::filesystem::path& path : {dir / "missing", dir / "empty", dir / "folder",
                                            dir / "fifo", std::filesystem::path("/dev/zero")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(read_file(path), "");
  }
}

TEST(ReadFile, RefusesWhatIsLargerThanItsLimit) {
  TempDir dir;
  write_bytes(dir / "file", "0123456789");
  EXPECT_EQ(read_file(dir / "file", 10), "0123456789");
  EXPECT_EQ(read_file(dir / "file", 9), "");
  // A sparse file costs nothing to make; reading it would need 100 GiB.
  write_bytes(dir / "sparse", "");
  std::filesystem::resize_file(dir / "sparse", 100ull << 30);
  EXPECT_EQ(read_file(dir / "sparse"), "");
}

// Within the limit but beyond what memory allows: an answer, not an exception.
TEST(ReadFile, AllocationFailureIsAnAnswer) {
  TempDir dir;
  write_bytes(dir / "sparse", "");
  std::filesystem::resize_file(dir / "sparse", 1ull << 30);
  // In a child, whose address space is limited to 256 MiB; a crash shows in the report.
  const std::string report = run_in_child([&]() -> std::string {
    const struct rlimit limit = {256ull << 20, 256ull << 20};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return "cannot limit the address space";
    std::string content;
    const ReadStatus status = read_regular_file(dir / "sparse", 2ull << 30, content);
    if (status != ReadStatus::TooLarge || !content.empty()) return "read_regular_file gave content";
    if (!read_file(dir / "sparse", 2ull << 30).empty()) return "read_file gave content";
    return "";
  });
  EXPECT_EQ(report, "");
}

TEST(WriteFile, InstallsContentAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::string relative;
    std::string earlier;  // written first when not empty
    std::string content;
  };
  const std::vector<Case> cases = {
      {"new file", "settings.json", "", "{\"a\": 1}"},
      {"replaces a longer file", "settings.json", std::string(5000, 'x'), "short"},
      {"empty content", "empty", "old", ""},
      {"binary content", "blob", "", binary_content()},
      {"missing folders are made", "a/b/c/file", "", "deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir / c.relative;
    if (!c.earlier.empty()) {
      ASSERT_TRUE(write_file(target, c.earlier));
    }
    ASSERT_TRUE(write_file(target, c.content));
    EXPECT_EQ(read_file(target), c.content);
    EXPECT_EQ(listing(target.parent_path()), std::vector<std::string>{target.filename()});
  }
}

TEST(WriteFile, MakesMissingFoldersForTheOwnerAlone) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a" / "b" / "file", "content"));
  for (const auto& folder : {dir / "a", dir / "a" / "b"}) {
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST(WriteFile, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  TempDir dir;
  // A folder with content cannot be replaced by a file.
  std::filesystem::create_directories(dir / "target" / "inside");
  WriteReport report;
  EXPECT_FALSE(write_file(dir / "target", "content", {}, &report));
  EXPECT_EQ(report.error, "Is a directory");
  EXPECT_FALSE(report.state);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "target" / "inside"));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteFile, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  write_bytes(dir / "plain", "not a folder");
  WriteReport report;
  EXPECT_FALSE(write_file(dir / "plain" / "file", "content", {}, &report));
  EXPECT_EQ(report.error, "Not a directory");
  EXPECT_EQ(read_file(dir / "plain"), "not a folder");
}

TEST(WriteFile, ReportsTheStateOfTheFileItInstalled) {
  TempDir dir;
  const auto target = dir / "settings.json";
  for (const WriteOptions& options : {WriteOptions{}, WriteOptions{.durable = true}}) {
    SCOPED_TRACE(options.durable ? "durable" : "plain");
    WriteReport ours;
    ASSERT_TRUE(write_file(target, "ours", options, &ours));
    EXPECT_EQ(ours.error, "");
    // The very state a later look at the path finds, change time included:
    // the rename into place is part of it.
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    ASSERT_TRUE(ours.state);
    EXPECT_EQ(*ours.state, FileState::of(st));
    // A file put in its place afterwards, even of the same size, differs.
    ASSERT_TRUE(write_file(target, "them"));
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_NE(*ours.state, FileState::of(st));
  }
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFile, FailedWriteNeverInstallsAPartialFile) {
  TempDir dir;
  const auto target = dir / "settings.json";
  ASSERT_TRUE(write_file(target, "old content"));
  // In a child: a 4 KiB file-size limit makes the write of 64 KiB fail midway
  // (EFBIG once SIGXFSZ is ignored), like a full disk.
  const std::string report = run_in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return write_file(target, std::string(64 * 1024, 'n')) ? "write_file reported success" : "";
  });
  EXPECT_EQ(report, "");
  EXPECT_EQ(read_file(target), "old content");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFile, ConcurrentWritersNeverTearOrRemoveTheTarget) {
  TempDir dir;
  const auto target = dir / "rt_status.json";
  constexpr int kWriters = 6;
  constexpr int kRounds = 40;
  // Each writer's content is 64 KiB of one letter, so a torn file shows mixed letters.
  auto content_of = [](int writer) {
    return std::string(64 * 1024, static_cast<char>('a' + writer));
  };
  ASSERT_TRUE(write_file(target, content_of(0)));

  std::atomic<int> failures{0};
  std::atomic<int> running{kWriters};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        if (!write_file(target, content_of(w))) ++failures;
      }
      --running;
    });
  }
  // A missing target reads as empty and counts as a bad read too.
  int reads = 0;
  int bad_reads = 0;
  while (running > 0) {
    const std::string seen = read_file(target);
    ++reads;
    if (seen.size() != 64 * 1024 || seen.find_first_not_of(seen[0]) != std::string::npos)
      ++bad_reads;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_reads, 0) << "of " << reads << " reads";
  EXPECT_EQ(read_file(target).size(), 64u * 1024);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"rt_status.json"});
}

TEST(WriteFile, OptionsSetTheModeOfNewAndReplacedFiles) {
  TempDir dir;
  const mode_t mask = ::umask(022);
  const struct {
    const char* name;
    WriteOptions options;
    mode_t expected;
  } cases[] = {
      {"default mode", {}, 0644},
      {"private", {.mode = 0600}, 0600},
      {"private and durable", {.mode = 0600, .durable = true}, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = dir / "record.json";
    // The first write creates the file, the second replaces one of mode 0644.
    for (const char* content : {"first", "second"}) {
      if (std::string(content) == "second") {
        ASSERT_TRUE(write_file(target, "other"));
      }
      ASSERT_TRUE(write_file(target, content, c.options));
      struct stat st;
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.expected);
      EXPECT_EQ(read_file(target), content);
    }
    std::filesystem::remove(target);
  }
  ::umask(mask);
  EXPECT_TRUE(listing(dir.path()).empty());
}

}  // namespace
}  // namespace av::test
