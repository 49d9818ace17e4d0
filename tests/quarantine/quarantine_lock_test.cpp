// The lock that processes sharing the store take turns under, against the
// other users of the machine: root's store in a data folder that every user
// may open never waits on a lock that another user can take or hold.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/unique_fd.hpp"
#include "quarantine_test_util.hpp"
#include "support/lock_holder.hpp"

namespace av::test {
namespace {

using StoreLockTest = StoreTest;

/// Type, mode and owner of the entry `path` (not following a link).
struct Entry {
  // The whole st_mode, file type bits included, so a link or FIFO never compares equal to a
  // regular file of the same permissions.
  mode_t mode = 0;
  uid_t owner = 0;
  bool operator==(const Entry&) const = default;
};
// An entry that cannot be examined gives mode 0, which matches none of the expected entries, so a
// missing file fails the comparison.
Entry entry_of(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_mode, st.st_uid};
}
// Lets a failed comparison show the mode in octal, 100600 for a regular file of mode 0600. The
// stream is set back to decimal before the uid because std::oct stays in effect.
void PrintTo(const Entry& entry, std::ostream* out) {
  *out << std::oct << entry.mode << std::dec << " of uid " << entry.owner;
}

// Each case lays out a data folder, lets the other user take locks in it and then runs a full
// round of store operations as root in a child process. Folders of root's end up private, while
// entries that belong to the user are left as they were found.
TEST_F(StoreLockTest, AnotherUsersLocksNeverHoldTheStoreUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the store of one user, the locks of another";
  fs::permissions(tmp.path(), static_cast<fs::perms>(0711));  // the user reaches the data folder
  const fs::path data = qdir().parent_path();
  const fs::path lock = qdir() / "store.lock";
  const uid_t user = kUnprivilegedId;
  const Entry private_folder{S_IFDIR | 0700, 0};
  const Entry users_folder{S_IFDIR | 0755, user};
  // The store's folders of mode 0755, as an earlier version made them.
  const auto open_folders = [&] {
    for (const fs::path& folder : {qdir(), files_dir()}) {
      fs::create_directory(folder);
      // Set explicitly because the mode from create_directory depends on the umask.
      fs::permissions(folder, static_cast<fs::perms>(0755));
    }
  };
  // The order of this call within a case matters: what already lies in the quarantine folder
  // becomes the user's, and what is added later stays root's.
  const auto give_folders = [&] { EXPECT_TRUE(give_to_unprivileged(qdir())); };
  const auto plant_file = [&](const fs::path& path) {
    write_bytes(path, "");
    fs::permissions(path, static_cast<fs::perms>(0644));
  };
  const struct {
    const char* what;
    std::function<void()> lay;
    // A path the other user must report as locked, which shows that the case really put a lock in
    // the way.
    fs::path held;
    Entry folders;
    Entry lock;
  } cases[] = {
      {"a store that has quarantined a file",
       [&] {
         const fs::path first = make_file("first.exe", "1");
         EXPECT_FALSE(Quarantine(qdir()).add(first, scanned(first)).empty());
       },
       data,
       private_folder,
       {S_IFREG | 0600, 0}},
      {"folders an earlier version made, opened before the upgrade",
       open_folders,
       files_dir(),
       private_folder,
       {S_IFREG | 0600, 0}},
      {"a lock file of root's with a wider mode",
       [&] {
         Quarantine made(qdir());
         // The wider mode alone does not let the user in, since the folder around the lock file is
         // private; the expected 0600 shows that the next opening narrows it again.
         fs::permissions(lock, static_cast<fs::perms>(0644));
       },
       data,
       private_folder,
       {S_IFREG | 0600, 0}},
      {"the user's folders and a lock file of theirs",
       [&] {
         open_folders();
         plant_file(lock);
         give_folders();
       },
       lock,
       users_folder,
       {S_IFREG | 0644, user}},
      {"a FIFO in the lock's place",
       [&] {
         open_folders();
         // Opening a FIFO normally blocks until the other end is opened, so this entry could hold
         // the store up without any lock.
         ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
         give_folders();
       },
       qdir(),
       users_folder,
       {S_IFIFO | 0644, user}},
      {"a link in the lock's place to a file of root's that the user holds",
       [&] {
         open_folders();
         fs::create_symlink(data / "shared", lock);
         give_folders();
         plant_file(data / "shared");
       },
       data / "shared",
       users_folder,
       {S_IFLNK | 0777, user}},
      {"a second name of a file of root's that the user holds",
       [&] {
         open_folders();
         give_folders();
         plant_file(data / "shared");
         // Made after the folders are given away: both names share one inode, so an earlier link
         // would have handed the shared file to the user too.
         fs::create_hard_link(data / "shared", lock);
       },
       data / "shared",
       users_folder,
       {S_IFREG | 0644, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    fs::create_directory(data);
    fs::permissions(data, static_cast<fs::perms>(0755));
    c.lay();
    const fs::path kept = make_file("kept.exe", "kept");
    const fs::path dropped = make_file("dropped.exe", "dropped");

    // Created after the layout is complete and kept until the child has finished, so the locks are
    // in place during all of the store's work.
    LockHolder holder(data);
    const std::string report = run_in_child([&] {
      ::alarm(20);  // a wait on the user's lock would never end
      Report r;
      Quarantine store(qdir());
      // One in the case that quarantined a file beforehand. The restore and the removal below must
      // bring the count back to this number.
      const size_t before = store.list().size();
      const std::string kept_id = store.add(kept, scanned(kept));
      const std::string dropped_id = store.add(dropped, scanned(dropped));
      r.expect(!kept_id.empty() && !dropped_id.empty(), "add");
      r.expect_eq(store.list().size(), before + 2, "items listed");
      std::string message;
      r.expect(store.restore(kept_id, message), "restore: " + message);
      r.expect(store.remove(dropped_id), "remove");
      // A second store object shows that the result is on disk and not just in the first one's
      // memory.
      r.expect_eq(Quarantine(qdir()).list().size(), before, "items a new store lists");
      return r.text();
    });
    EXPECT_EQ(report, "");
    const std::string held = holder.release();
    // The line break ends the match at the full path, so the data folder is not taken as found
    // just because a file below it was reported.
    EXPECT_NE(held.find(c.held.string() + "\n"), std::string::npos) << held;
    EXPECT_EQ(read_file(kept), "kept");
    for (const fs::path& folder : {qdir(), files_dir()})
      EXPECT_EQ(entry_of(folder), c.folders) << folder;
    EXPECT_EQ(entry_of(lock), c.lock);
  }
}

}  // namespace
}  // namespace av::test
