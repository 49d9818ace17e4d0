// The real-time queue: quiet period, coalescing, the path cap with its folder
// set and the rescan that keeps every path of a burst, and the long-scan lane
// with its owners' turns.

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
  EXPECT_TRUE(queue.take_due_paths(1500 + kQuietMs - 1).empty());
  EXPECT_EQ(queue.next_path_due_in(1500 + kQuietMs - 1), 1);
  EXPECT_EQ(queue.next_sweep_due_in(1500), std::nullopt) << "a single path is no sweep";
  EXPECT_EQ(queue.take_due_paths(1500 + kQuietMs), std::vector<std::string>{"/w/a"});
  EXPECT_EQ(queue.waiting_paths(), 0u);
  EXPECT_EQ(queue.next_path_due_in(5000), std::nullopt);
}

TEST(PendingQueue, DuePathsComeOutOldestFirstAndOnlyOnce) {
  PendingQueue queue;
  queue.add("/w/c", 10);
  queue.add("/w/a", 20);
  queue.add("/w/b", 30);
  queue.add("/w/c", 40);
  queue.add("/w/late", 100);
  EXPECT_EQ(queue.take_due_paths(40 + kQuietMs), (std::vector<std::string>{"/w/a", "/w/b", "/w/c"}));
  EXPECT_TRUE(queue.take_due_paths(40 + kQuietMs).empty());
  EXPECT_EQ(queue.take_due_paths(100 + kQuietMs), std::vector<std::string>{"/w/late"});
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

  EXPECT_EQ(queue.next_sweep_due_in(30), kQuietMs);  // "/burst/one" moved to 30
  const std::vector<std::string> early = queue.take_due_paths(40 + kQuietMs);
  EXPECT_EQ(early.size(), kMaxWaitingPaths);
  EXPECT_EQ(early.back(), "/fill/0");
  const DueSweep sweep = queue.take_due_sweep(40 + kQuietMs);
  EXPECT_EQ(sweep.folders, (std::vector<std::string>{"/burst/one", "/burst/two"}));
  EXPECT_FALSE(sweep.rescan);
  EXPECT_EQ(queue.take_due_sweep(50 + kQuietMs).folders, std::vector<std::string>{"/"});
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

  EXPECT_FALSE(queue.take_due_sweep(100 + kQuietMs).rescan);  // the latest event counts
  const DueSweep sweep = queue.take_due_sweep(200 + kQuietMs);
  ASSERT_TRUE(sweep.rescan);
  EXPECT_EQ(sweep.rescan->roots, std::vector<std::string>{"/home/u/Downloads"});
  EXPECT_TRUE(sweep.rescan->skip_unwatched_names);
  EXPECT_FALSE(queue.take_due_sweep(10'000).rescan);
}

// Due paths wait for the first lane by turns of their owners: a user's flood
// delays another user's file by at most the one of theirs taken last, and
// past half the paths that may wait, the rest of one owner's flood is kept by
// its folder, so that another owner's file still finds room.
TEST(PendingQueue, DuePathsComeOutByTurnsOfTheirOwners) {
  constexpr uint32_t kFlooder = 65534;
  constexpr uint32_t kOther = 1001;
  PendingQueue queue;
  for (int i = 0; i < 4; ++i) queue.add_due("/flood/" + std::to_string(i), kFlooder, 0);
  EXPECT_EQ(queue.take_next_due(), "/flood/0");
  queue.add_due("/home/other/find", kOther, 10);
  EXPECT_EQ(queue.take_next_due(), "/home/other/find");
  EXPECT_EQ(queue.take_next_due(), "/flood/1");
  EXPECT_EQ(queue.waiting_paths(), 2u) << "due paths still count as waiting";

  queue.clear();
  for (size_t i = 0; i < kMaxDuePathsPerOwner; ++i) {
    queue.add_due("/flood/" + std::to_string(i), kFlooder, 0);
  }
  queue.add_due("/flood/past-cap", kFlooder, 20);
  EXPECT_EQ(queue.waiting_due(), kMaxDuePathsPerOwner);
  EXPECT_EQ(queue.paths_past_cap(), 1u);
  EXPECT_EQ(queue.take_due_sweep(20 + kQuietMs).folders, std::vector<std::string>{"/flood"});
  queue.add_due("/home/other/find", kOther, 30);
  EXPECT_EQ(queue.waiting_due(), kMaxDuePathsPerOwner + 1);
  // Together with the paths not yet due they fill the path cap.
  for (size_t i = 0; i < kMaxWaitingPaths - kMaxDuePathsPerOwner - 1; ++i) {
    queue.add("/quiet/" + std::to_string(i), 40);
  }
  EXPECT_EQ(queue.waiting_paths(), kMaxWaitingPaths);
  queue.add("/quiet/past-cap/x", 40);
  EXPECT_EQ(queue.waiting_paths(), kMaxWaitingPaths);
  EXPECT_EQ(queue.paths_past_cap(), 2u);
}

// A file a lease kept from being read is due again at the time asked for, or
// sooner when an event comes meanwhile.
TEST(PendingQueue, ARetryIsDueAtItsTimeOrAtTheNextEvent) {
  PendingQueue queue;
  queue.retry_at("/w/leased", 46'000);
  EXPECT_EQ(queue.next_path_due_in(1'000), 45'000);
  EXPECT_TRUE(queue.take_due_paths(45'999).empty());
  EXPECT_EQ(queue.take_due_paths(46'000), std::vector<std::string>{"/w/leased"});

  queue.retry_at("/w/leased", 90'000);
  queue.add("/w/leased", 50'000);
  EXPECT_EQ(queue.take_due_paths(50'000 + kQuietMs), std::vector<std::string>{"/w/leased"});
  queue.add("/w/leased", 60'000);
  queue.retry_at("/w/leased", 100'000);
  EXPECT_EQ(queue.take_due_paths(60'000 + kQuietMs), std::vector<std::string>{"/w/leased"});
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
  queue.take_due_paths(kQuietMs);
  queue.take_due_sweep(kQuietMs);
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
  EXPECT_EQ(queue.next_sweep_due_in(700), kQuietMs);
  EXPECT_EQ(queue.next_path_due_in(700), std::nullopt);
  EXPECT_EQ(queue.rescans_taken(), 0u);
  const DueSweep sweep = queue.take_due_sweep(700 + kQuietMs);
  ASSERT_TRUE(sweep.rescan);
  EXPECT_TRUE(sweep.rescan->same_device);
  EXPECT_EQ(queue.rescans_taken(), 1u);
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
  const std::vector<std::string> due = queue.take_due_paths(kFolders + kQuietMs);
  const DueSweep sweep = queue.take_due_sweep(kFolders + kQuietMs);
  const std::set<std::string> folders(sweep.folders.begin(), sweep.folders.end());
  std::set<std::string> paths(due.begin(), due.end());
  EXPECT_EQ(paths.size(), due.size());
  size_t covered = 0;
  for (int f = 0; f < kFolders; ++f) {
    for (int i = 0; i < kPerFolder; ++i) {
      covered += paths.count("/w/" + std::to_string(f) + "/" + std::to_string(i)) ||
                 folders.count("/w/" + std::to_string(f));
    }
  }
  EXPECT_EQ(covered, size_t{kFolders * kPerFolder});
  EXPECT_FALSE(sweep.rescan);
  EXPECT_EQ(queue.waiting_paths() + queue.waiting_folders(), 0u);
}

TEST(PendingQueue, ClearDropsEverythingButTheRoots) {
  PendingQueue queue;
  queue.set_roots({{"/r"}, false, false});
  queue.add("/r/a", 0);
  queue.add_long_scan("/r/big", 1000, 0);
  queue.request_rescan(0);
  queue.clear();
  EXPECT_TRUE(queue.take_due_paths(10'000).empty());
  EXPECT_TRUE(queue.take_due_sweep(10'000).empty());
  EXPECT_EQ(queue.take_long_scan(), std::nullopt);
  EXPECT_EQ(queue.waiting_long_scans(), 0u);
  queue.request_rescan(0);
  EXPECT_EQ(queue.take_due_sweep(10'000).rescan->roots, std::vector<std::string>{"/r"});
}

// A long scan waits for its own lane at once (it was quiet already), once
// however often it is handed over, oldest first; past the owner's caps it is
// kept by its folder, so no file is lost and memory stays bounded.
TEST(PendingQueue, LongScansWaitForTheirLaneAndPastTheOwnersCapsForTheirFolder) {
  constexpr uint32_t kOwner = 1000;
  PendingQueue queue;
  queue.add_long_scan("/w/one", kOwner, 0);
  queue.add_long_scan("/w/two", kOwner, 0);
  queue.add_long_scan("/w/one", kOwner, 5);
  queue.add_long_scan("/w/one", kOwner + 1, 5);  // handed again after a change of owner
  EXPECT_EQ(queue.waiting_long_scans(), 2u);
  EXPECT_EQ(queue.next_path_due_in(0), std::nullopt);
  EXPECT_EQ(queue.take_long_scan(), "/w/one");
  EXPECT_EQ(queue.take_long_scan(), "/w/two");
  EXPECT_EQ(queue.take_long_scan(), std::nullopt);

  for (size_t i = 0; i < kMaxLongScansPerOwner; ++i)
    queue.add_long_scan("/big/" + std::to_string(i), kOwner, 0);
  EXPECT_EQ(queue.waiting_long_scans(), kMaxLongScansPerOwner);
  queue.add_long_scan("/past/cap", kOwner, 100);
  EXPECT_EQ(queue.waiting_long_scans(), kMaxLongScansPerOwner);
  EXPECT_EQ(queue.paths_past_cap(), 1u);
  EXPECT_EQ(queue.take_due_sweep(100 + kQuietMs).folders, std::vector<std::string>{"/past"});
  // Another owner still has the whole of its share.
  queue.add_long_scan("/other/file", kOwner + 1, 100);
  EXPECT_EQ(queue.waiting_long_scans(), kMaxLongScansPerOwner + 1);
  EXPECT_EQ(queue.paths_past_cap(), 1u);

  // Long names reach the byte bound first.
  PendingQueue long_names;
  const std::string folder = "/" + std::string(5000, 'f') + "/";
  for (size_t i = 0; i < kMaxLongScansPerOwner; ++i) {
    long_names.add_long_scan(folder + std::to_string(1000 + i), kOwner, 0);
  }
  const size_t kept = long_names.waiting_long_scans();
  ASSERT_LT(kept, kMaxLongScansPerOwner);
  EXPECT_EQ(kept, kMaxLongScanBytesPerOwner / (folder.size() + 4));
  EXPECT_EQ(long_names.paths_past_cap(), kMaxLongScansPerOwner - kept);
  EXPECT_EQ(long_names.waiting_folders(), 1u);
}

// Owners take turns: between two files of one owner, every other owner with
// files waiting gets one, in the order they first had something waiting; an
// owner whose files ran out joins at the back again, and an owner who joins
// right after another's file was taken goes before that one.
TEST(PendingQueue, LongScansComeOutByTurnsOfTheirOwners) {
  PendingQueue queue;
  for (int i = 0; i < 4; ++i) queue.add_long_scan("/bombs/" + std::to_string(i), 65534, 0);
  queue.add_long_scan("/other/a", 65533, 1);
  queue.add_long_scan("/other/b", 65533, 2);
  queue.add_long_scan("/root/x", 0, 3);
  EXPECT_EQ(queue.take_long_scan(), "/bombs/0");
  EXPECT_EQ(queue.take_long_scan(), "/other/a");
  EXPECT_EQ(queue.take_long_scan(), "/root/x");
  queue.add_long_scan("/root/y", 0, 4);  // behind the two still waiting
  std::vector<std::string> rest;
  while (const std::optional<std::string> path = queue.take_long_scan()) rest.push_back(*path);
  EXPECT_EQ(rest,
            (std::vector<std::string>{"/bombs/1", "/other/b", "/root/y", "/bombs/2", "/bombs/3"}));
  EXPECT_EQ(queue.waiting_long_scans(), 0u);

  // The bomber's first file is being scanned when the others arrive.
  for (int i = 4; i < 8; ++i) queue.add_long_scan("/bombs/" + std::to_string(i), 65534, 10);
  EXPECT_EQ(queue.take_long_scan(), "/bombs/4");
  queue.add_long_scan("/other/c", 65533, 11);
  queue.add_long_scan("/root/z", 0, 12);
  EXPECT_EQ(queue.take_long_scan(), "/other/c");
  EXPECT_EQ(queue.take_long_scan(), "/root/z");
  EXPECT_EQ(queue.take_long_scan(), "/bombs/5");
  // Also when the bomber's next file arrives only after its last was taken.
  queue.clear();
  queue.add_long_scan("/bombs/8", 65534, 20);
  EXPECT_EQ(queue.take_long_scan(), "/bombs/8");
  queue.add_long_scan("/bombs/9", 65534, 21);
  queue.add_long_scan("/other/d", 65533, 22);
  EXPECT_EQ(queue.take_long_scan(), "/other/d");
  EXPECT_EQ(queue.take_long_scan(), "/bombs/9");
}

// Past the lane's bounds for all owners together a file is kept by its folder
// as well, whatever its owner's share.
TEST(PendingQueue, LongScansOfAllOwnersAreBoundedTogether) {
  PendingQueue queue;
  const size_t owners = kMaxWaitingLongScans / kMaxLongScansPerOwner;
  for (size_t owner = 0; owner < owners; ++owner) {
    for (size_t i = 0; i < kMaxLongScansPerOwner; ++i) {
      queue.add_long_scan("/u" + std::to_string(owner) + "/" + std::to_string(i),
                          static_cast<uint32_t>(owner), 0);
    }
  }
  ASSERT_EQ(queue.waiting_long_scans(), kMaxWaitingLongScans);
  EXPECT_EQ(queue.paths_past_cap(), 0u);
  queue.add_long_scan("/newcomer/file", static_cast<uint32_t>(owners), 10);
  EXPECT_EQ(queue.waiting_long_scans(), kMaxWaitingLongScans);
  EXPECT_EQ(queue.paths_past_cap(), 1u);
  EXPECT_EQ(queue.take_due_sweep(10 + kQuietMs).folders, std::vector<std::string>{"/newcomer"});

  // Each file taken out gives its room back.
  ASSERT_TRUE(queue.take_long_scan());
  queue.add_long_scan("/newcomer/file", static_cast<uint32_t>(owners), 20);
  EXPECT_EQ(queue.waiting_long_scans(), kMaxWaitingLongScans);
  EXPECT_EQ(queue.paths_past_cap(), 1u);
}

// The limits as numbers written out, so that a changed constant cannot pass
// unnoticed: at most 50,001 paths wait one by one (more than 50,000, not
// 50,000), each due 1,500 ms after its latest event.
TEST(PendingQueue, LimitsAreTheDocumentedNumbers) {
  const struct {
    const char* name;
    int64_t value;
    int64_t expected;
  } limits[] = {
      {"quiet period, ms", kQuietMs, 1500},
      {"waiting paths", static_cast<int64_t>(kMaxWaitingPaths), 50'001},
      {"waiting path bytes", static_cast<int64_t>(kMaxWaitingPathBytes), 16 * 1024 * 1024},
      {"waiting folders", static_cast<int64_t>(kMaxWaitingFolders), 10'000},
      {"waiting folder bytes", static_cast<int64_t>(kMaxWaitingFolderBytes), 4 * 1024 * 1024},
      {"large file, bytes", kLargeFileBytes, 4 * 1024 * 1024},
      {"waiting long scans per owner", static_cast<int64_t>(kMaxLongScansPerOwner), 1'000},
      {"waiting long scan bytes per owner", static_cast<int64_t>(kMaxLongScanBytesPerOwner),
       4 * 1024 * 1024},
      {"waiting long scans", static_cast<int64_t>(kMaxWaitingLongScans), 10'000},
      {"waiting long scan bytes", static_cast<int64_t>(kMaxWaitingLongScanBytes), 16 * 1024 * 1024},
      {"due paths per owner", static_cast<int64_t>(kMaxDuePathsPerOwner), 25'000},
      {"due path bytes per owner", static_cast<int64_t>(kMaxDuePathBytesPerOwner), 8 * 1024 * 1024},
  };
  for (const auto& limit : limits) EXPECT_EQ(limit.value, limit.expected) << limit.name;

  // And in behaviour: the 50,001st path still waits by itself, the 50,002nd
  // goes to its folder.
  PendingQueue queue;
  for (int i = 0; i < 50'000; ++i) queue.add("/fill/" + std::to_string(i), 0);
  queue.add("/last/fits", 0);
  EXPECT_EQ(queue.waiting_paths(), 50'001u);
  EXPECT_EQ(queue.paths_past_cap(), 0u);
  queue.add("/next/is-past", 0);
  EXPECT_EQ(queue.waiting_paths(), 50'001u);
  EXPECT_EQ(queue.paths_past_cap(), 1u);
  EXPECT_EQ(queue.waiting_folders(), 1u);
  EXPECT_EQ(queue.take_due_paths(1499), std::vector<std::string>{});
  EXPECT_EQ(queue.take_due_paths(1500).size(), 50'001u);
}

}  // namespace
}  // namespace av::internal
