// The real-time queue: quiet period, coalescing, the path cap with its folder
// set and the rescan that keeps every path of a burst.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "realtime/internal/pending_queue.hpp"

namespace av::internal {
namespace {

TEST(PendingQueue, PathIsDueAfterQuietPeriodOfItsLatestEvent) {
  PendingQueue queue;
  queue.add("/w/a", 1000);
  queue.add("/w/a", 1500);  // a rewrite moves the time
  EXPECT_TRUE(queue.take_due(1500 + kQuietMs - 1).empty());
  EXPECT_EQ(queue.next_due_in(1500 + kQuietMs - 1), 1);
  const DueWork work = queue.take_due(1500 + kQuietMs);
  EXPECT_EQ(work.paths, std::vector<std::string>{"/w/a"});
  EXPECT_EQ(queue.waiting_paths(), 0u);
  EXPECT_EQ(queue.next_due_in(5000), std::nullopt);
}

TEST(PendingQueue, DuePathsComeOutOldestFirstAndOnlyOnce) {
  PendingQueue queue;
  queue.add("/w/c", 10);
  queue.add("/w/a", 20);
  queue.add("/w/b", 30);
  queue.add("/w/c", 40);
  queue.add("/w/late", 100);
  EXPECT_EQ(queue.take_due(40 + kQuietMs).paths, (std::vector<std::string>{"/w/a", "/w/b", "/w/c"}));
  EXPECT_TRUE(queue.take_due(40 + kQuietMs).empty());
  EXPECT_EQ(queue.take_due(100 + kQuietMs).paths, std::vector<std::string>{"/w/late"});
}

TEST(PendingQueue, PathsPastTheCapAreKeptAsTheirFolders) {
  PendingQueue queue;
  for (size_t i = 0; i < kMaxWaitingPaths; ++i) queue.add("/fill/" + std::to_string(i), 0);
  ASSERT_EQ(queue.waiting_paths(), kMaxWaitingPaths);

  queue.add("/fill/0", 10);          // a waiting path still moves its time
  queue.add("/burst/one/x", 20);     // new paths are remembered by folder
  queue.add("/burst/one/y", 30);
  queue.add("/burst/two/z", 40);
  queue.add("/top", 50);
  EXPECT_EQ(queue.waiting_paths(), kMaxWaitingPaths);
  EXPECT_EQ(queue.waiting_folders(), 3u);
  EXPECT_EQ(queue.paths_past_cap(), 4u);

  const DueWork early = queue.take_due(40 + kQuietMs);
  EXPECT_EQ(early.paths.size(), kMaxWaitingPaths);
  EXPECT_EQ(early.paths.back(), "/fill/0");
  EXPECT_EQ(early.folders, (std::vector<std::string>{"/burst/one", "/burst/two"}));
  EXPECT_EQ(queue.take_due(50 + kQuietMs).folders, std::vector<std::string>{"/"});
  EXPECT_FALSE(queue.rescan_waiting());
}

TEST(PendingQueue, FullFolderSetFallsBackToOneRescanOfTheRoots) {
  PendingQueue queue;
  queue.set_roots({{"/home/u/Downloads"}, false, true});
  for (size_t i = 0; i < kMaxWaitingPaths; ++i) queue.add("/fill/" + std::to_string(i), 0);
  for (size_t i = 0; i < kMaxWaitingFolders; ++i) queue.add("/d" + std::to_string(i) + "/f", 0);
  EXPECT_FALSE(queue.rescan_waiting());
  queue.add("/one-too-many/f", 100);
  queue.add("/another/f", 200);
  EXPECT_TRUE(queue.rescan_waiting());
  EXPECT_EQ(queue.waiting_folders(), kMaxWaitingFolders);

  EXPECT_FALSE(queue.take_due(100 + kQuietMs).rescan);  // the latest event counts
  const DueWork work = queue.take_due(200 + kQuietMs);
  ASSERT_TRUE(work.rescan);
  EXPECT_EQ(work.rescan->roots, std::vector<std::string>{"/home/u/Downloads"});
  EXPECT_TRUE(work.rescan->skip_unwatched_names);
  EXPECT_FALSE(queue.take_due(10'000).rescan);
}

// Long paths reach the byte bounds long before the count caps: memory stays
// bounded, and the paths are still kept through folders and the rescan.
TEST(PendingQueue, LongPathsAreBoundedByBytes) {
  // Every path and every folder below has the same length.
  const auto path_in = [](const std::string& folder, size_t i) {
    std::string path = folder;
    path += std::to_string(100000 + i);
    return path;
  };
  const std::string long_folder = "/" + std::string(3000, 'f');
  const std::string long_name_start = "/w/" + std::string(4000, 'n');  // a name in "/w" once numbered
  PendingQueue queue;
  const size_t fitting = kMaxWaitingPathBytes / path_in(long_name_start, 0).size();
  for (size_t i = 0; i < fitting + 10; ++i) queue.add(path_in(long_name_start, i), 0);
  EXPECT_EQ(queue.waiting_paths(), fitting);
  EXPECT_EQ(queue.paths_past_cap(), 10u);
  EXPECT_EQ(queue.waiting_folders(), 1u);

  // The paths above all lie in "/w", remembered already.
  const size_t folders_fitting = (kMaxWaitingFolderBytes - 2) / path_in(long_folder, 0).size();
  for (size_t i = 0; i < folders_fitting + 10; ++i) queue.add(path_in(long_folder, i) + "/x", 0);
  EXPECT_EQ(queue.waiting_folders(), folders_fitting + 1);
  EXPECT_TRUE(queue.rescan_waiting());

  // Space taken out is given back.
  queue.take_due(kQuietMs);
  EXPECT_EQ(queue.waiting_paths() + queue.waiting_folders(), 0u);
  for (size_t i = 0; i < fitting; ++i) queue.add(path_in(long_name_start, i), kQuietMs);
  EXPECT_EQ(queue.waiting_paths(), fitting);
  EXPECT_EQ(queue.waiting_folders(), 0u);
}

TEST(PendingQueue, KernelOverflowAsksForOneRescan) {
  PendingQueue queue;
  queue.set_roots({{"/"}, true, false});
  queue.request_rescan(0);
  queue.request_rescan(700);
  EXPECT_EQ(queue.next_due_in(700), kQuietMs);
  const DueWork work = queue.take_due(700 + kQuietMs);
  ASSERT_TRUE(work.rescan);
  EXPECT_TRUE(work.rescan->same_device);
}

// Every path of a burst twice the cap comes out either by itself or through
// its folder.
TEST(PendingQueue, BurstOfHundredThousandPathsLosesNone) {
  PendingQueue queue;
  constexpr int kFolders = 100;
  constexpr int kPerFolder = 1000;
  for (int f = 0; f < kFolders; ++f) {
    for (int i = 0; i < kPerFolder; ++i) queue.add("/w/" + std::to_string(f) + "/" + std::to_string(i), f);
  }
  const DueWork work = queue.take_due(kFolders + kQuietMs);
  const std::set<std::string> folders(work.folders.begin(), work.folders.end());
  std::set<std::string> paths(work.paths.begin(), work.paths.end());
  EXPECT_EQ(paths.size(), work.paths.size());
  size_t covered = 0;
  for (int f = 0; f < kFolders; ++f) {
    for (int i = 0; i < kPerFolder; ++i) {
      covered += paths.count("/w/" + std::to_string(f) + "/" + std::to_string(i)) ||
                 folders.count("/w/" + std::to_string(f));
    }
  }
  EXPECT_EQ(covered, size_t{kFolders * kPerFolder});
  EXPECT_FALSE(work.rescan);
  EXPECT_EQ(queue.waiting_paths() + queue.waiting_folders(), 0u);
}

TEST(PendingQueue, ClearDropsEverythingButTheRoots) {
  PendingQueue queue;
  queue.set_roots({{"/r"}, false, false});
  queue.add("/r/a", 0);
  queue.request_rescan(0);
  queue.clear();
  EXPECT_TRUE(queue.take_due(10'000).empty());
  queue.request_rescan(0);
  EXPECT_EQ(queue.take_due(10'000).rescan->roots, std::vector<std::string>{"/r"});
}

}  // namespace
}  // namespace av::internal
