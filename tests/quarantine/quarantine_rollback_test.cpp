// Failures injected at each step of add, restore and remove: what was begun
// is undone, and nothing is lost.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "quarantine/internal/add_messages.hpp"
#include "quarantine/internal/restore_messages.hpp"
#include "quarantine_test_util.hpp"

namespace av::test {
namespace {

using internal::QuarantineStage;
using QuarantineRollback = StoreTest;

/// Puts a folder with content at `path`, which no rename or unlink replaces.
void plant_folder(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_directories(path / "keep");
}

TEST_F(QuarantineRollback, FileChangedDuringTheCopyStaysAndLeavesNothing) {
  const fs::path file = home() / "changing.exe";
  // Another file renamed over the name: the same content checks pass on the
  // descriptor, only the name's identity tells.
  const auto replace = [&] {
    write_bytes(home() / "replacement", "replacement");
    fs::rename(home() / "replacement", file);
  };
  const struct {
    const char* why;
    QuarantineStage stage;
    std::function<void()> change;
    std::string left;  // what the path holds afterwards
  } cases[] = {
      {"grows", QuarantineStage::AddCopied, [&] { write_bytes(file, "original content+"); },
       "original content+"},
      {"shrinks", QuarantineStage::AddCopied, [&] { fs::resize_file(file, 3); }, "ori"},
      {"grows before the removal", QuarantineStage::AddBeforeUnlink,
       [&] { write_bytes(file, "original content+"); }, "original content+"},
      {"replaced under its name", QuarantineStage::AddCopied, replace, "replacement"},
      {"replaced before the removal", QuarantineStage::AddBeforeUnlink, replace, "replacement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    write_bytes(file, "original content");
    const HookGuard hook([&](QuarantineStage stage) {
      if (stage == c.stage) c.change();
    });
    EXPECT_EQ(store().add(file, scanned(file)), "");
    EXPECT_EQ(read_file(file), c.left);
    EXPECT_TRUE(names_in(files_dir()).empty());
    EXPECT_TRUE(store().list().empty());
    EXPECT_EQ(names_in(home()), std::vector<std::string>{"changing.exe"});
  }
  EXPECT_FALSE(fs::exists(index_path())) << "no index ever listed the item";
}

// A stop of the service ends the copy of a large find: the file stays, and
// nothing of its copy is kept.
TEST_F(QuarantineRollback, ACancelledCopyLeavesTheFileAndNothingElse) {
  const std::string content(1 << 20, 'x');
  const fs::path file = make_file("large.exe", content);
  std::atomic<bool> cancel{false};
  const HookGuard hook([&](QuarantineStage stage) {
    if (stage == QuarantineStage::AddOpened) cancel = true;
  });
  std::string reason;
  EXPECT_EQ(store().add(file, scanned(file), &reason, &cancel), "");
  EXPECT_EQ(reason, internal::kAddCancelled);
  EXPECT_EQ(read_file(file), content);
  EXPECT_TRUE(names_in(files_dir()).empty());
  EXPECT_TRUE(store().list().empty());
}

TEST_F(QuarantineRollback, AddUndoesAFailedRecordWrite) {
  const fs::path file = make_file("kept.exe", "content");
  // The record cannot replace a folder of its name.
  const HookGuard hook([&](QuarantineStage stage) {
    if (stage != QuarantineStage::AddCopied) return;
    for (const std::string& name : names_in(files_dir())) {
      plant_folder(files_dir() / (name.substr(0, 24) + ".json"));
    }
  });
  EXPECT_EQ(store().add(file, scanned(file)), "");
  EXPECT_EQ(read_file(file), "content");
  ASSERT_EQ(names_in(files_dir()).size(), 1u) << "only the planted folder";
  EXPECT_TRUE(fs::is_directory(files_dir() / names_in(files_dir())[0]));
}

TEST_F(QuarantineRollback, AnIndexThatCannotBeWrittenHoldsNoAddUp) {
  plant_folder(index_path());
  const fs::path file = make_file("taken.exe", "content");
  const std::string id = store().add(file, scanned(file));
  ASSERT_NE(id, "") << "the record alone keeps the item";
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});

  // Once it can be written again, the index lists the item too.
  fs::remove_all(index_path());
  store().flush();
  EXPECT_NE(read_file(index_path()).find(id), std::string::npos);
}

TEST_F(QuarantineRollback, RestoreKeepsTheCopyWhenTheStoreCannotBeUpdated) {
  const struct {
    const char* why;
    std::function<void(const std::string& id)> prepare;
    QuarantineStage stage;
    std::function<void(const std::string& id)> at_stage;
    const char* message;
    bool record_kept;
  } cases[] = {
      {"record cannot be rewritten", [&](const std::string& id) { plant_folder(record(id)); },
       QuarantineStage::AddResolved, nullptr, internal::kRestoreRecordKept, false},
      {"index cannot be rewritten", [&](const std::string&) { plant_folder(index_path()); },
       QuarantineStage::AddResolved, nullptr, internal::kRestoreIndexKept, true},
      {"payload cannot be removed", nullptr, QuarantineStage::BeforePayloadRemoval,
       [&](const std::string& id) { plant_folder(payload(id)); }, internal::kRestoreCopyKept, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string id = add_file("restored.exe", "restored content");
    if (c.prepare) c.prepare(id);
    std::string message;
    {
      const HookGuard hook([&](QuarantineStage stage) {
        if (stage == c.stage && c.at_stage) c.at_stage(id);
      });
      EXPECT_FALSE(store().restore(id, message));
    }
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(read_file(home() / "restored.exe"), "restored content") << "the file is back";
    EXPECT_EQ(listed_ids(), std::vector<std::string>{id}) << "and its item is kept";
    if (c.record_kept) {
      EXPECT_TRUE(fs::is_regular_file(record(id)));
    }
    // Clear up for the next case: the store works again.
    std::error_code ec;
    fs::remove_all(index_path(), ec);
    fs::remove_all(record(id), ec);
    fs::remove_all(payload(id), ec);
    fs::remove(home() / "restored.exe");
    ASSERT_TRUE(store().list().empty());
  }
}

TEST_F(QuarantineRollback, RestoreRefusesADestinationThatAppearsMeanwhile) {
  const std::string id = add_file("late.exe", "quarantined");
  const HookGuard hook([&](QuarantineStage stage) {
    if (stage == QuarantineStage::RestoreBeforeLink) write_bytes(home() / "late.exe", "newcomer");
  });
  std::string message;
  EXPECT_FALSE(store().restore(id, message));
  EXPECT_EQ(message, "Couldn't restore the file; the destination may already exist");
  EXPECT_EQ(read_file(home() / "late.exe"), "newcomer");
  EXPECT_EQ(names_in(home()), std::vector<std::string>{"late.exe"}) << "no temporary is left";
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
  EXPECT_EQ(read_file(payload(id)), scrambled("quarantined"));
}

TEST_F(QuarantineRollback, RemoveKeepsTheItemWhenTheStoreCannotBeUpdated) {
  const std::string id = add_file("held.exe", "held");
  const std::string record_text = read_file(record(id));

  plant_folder(record(id));
  EXPECT_FALSE(store().remove(id));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id}) << "still in the index";
  EXPECT_TRUE(fs::is_regular_file(payload(id)));
  fs::remove_all(record(id));
  write_bytes(record(id), record_text);

  plant_folder(index_path());
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id}) << "listed through its record";
  EXPECT_FALSE(store().remove(id));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
  EXPECT_TRUE(fs::is_regular_file(payload(id)));
  EXPECT_TRUE(fs::is_regular_file(record(id)));

  // The payload cannot be removed once the index dropped the item: the item
  // goes back into the index and keeps its record.
  fs::remove_all(index_path());
  {
    const HookGuard hook([&](QuarantineStage stage) {
      if (stage == QuarantineStage::BeforePayloadRemoval) plant_folder(payload(id));
    });
    EXPECT_FALSE(store().remove(id));
  }
  EXPECT_NE(read_file(index_path()).find(id), std::string::npos) << "back in the index";
  EXPECT_TRUE(fs::is_regular_file(record(id)));
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
}

/// Makes `path` read-only (a folder keeps its search bit) or writable again.
bool set_writable(const fs::path& path, bool writable) {
  return ::chmod(path.c_str(), writable ? 0755 : 0555) == 0;
}

// Permissions bind only a user without root's rights, so the body runs as one.
TEST_F(QuarantineRollback, ReadOnlyFoldersLeaveEverythingInPlace) {
  const fs::path base = unprivileged_folder();
  const std::string report = run_in_child(
      [&] {
        Report r;
        Quarantine store(base / "quarantine");
        const fs::path qfiles = base / "quarantine" / "files";
        const fs::path locked = base / "locked";
        fs::create_directories(locked / "sub");
        const auto index_text = [&] { return read_file(base / "quarantine" / "index.json"); };

        // The file's folder is read-only: the copy is made, the removal
        // fails, and the copy is taken back.
        r.expect(write_file(locked / "a.exe", "a"), "write a.exe");
        r.expect(set_writable(locked, false), "lock");
        const Threat a = scanned(locked / "a.exe");
        r.expect_eq(store.add(locked / "a.exe", a), std::string(), "add from a read-only folder");
        r.expect_eq(read_file(locked / "a.exe"), std::string("a"), "a.exe stays");
        r.expect(names_in(qfiles).empty(), "no payload or record left");
        r.expect_eq(index_text(), std::string(), "no index ever listed it");

        // The store's files folder is read-only: nothing is begun.
        r.expect(set_writable(qfiles, false), "lock files");
        r.expect_eq(store.add(locked / "a.exe", a), std::string(), "add into a read-only store");
        r.expect_eq(read_file(locked / "a.exe"), std::string("a"), "a.exe stays again");
        r.expect(set_writable(qfiles, true), "unlock files");

        // Restoring into a read-only folder, or below one.
        r.expect(set_writable(locked, true), "unlock");
        r.expect(write_file(locked / "b.exe", "b") && write_file(locked / "sub" / "c.exe", "c"),
                 "write b.exe and c.exe");
        const std::string b = store.add(locked / "b.exe", scanned(locked / "b.exe"));
        const std::string c =
            store.add(locked / "sub" / "c.exe", scanned(locked / "sub" / "c.exe"));
        r.expect(!b.empty() && !c.empty(), "add b.exe and c.exe");
        fs::remove(locked / "sub");
        r.expect(set_writable(locked, false), "lock again");
        std::string message;
        r.expect(!store.restore(b, message), "restore into a read-only folder");
        r.expect_eq(message, std::string(internal::kRestoreCopyFailed), "its message");
        r.expect(!store.restore(c, message), "restore below a read-only folder");
        r.expect_eq(message, std::string(internal::kRestoreFolderFailed), "its message");
        r.expect_eq(names_in(locked), std::vector<std::string>{"a.exe"}, "nothing written");
        r.expect_eq(store.list().size(), size_t{2}, "both items kept");
        r.expect(set_writable(locked, true), "unlock at the end");

        // The store's folder is read-only, so the index cannot be written:
        // the add still takes the file, which its record lists.
        r.expect(set_writable(base / "quarantine", false), "lock the store");
        const std::string before = index_text();
        r.expect(!store.add(locked / "a.exe", a).empty(), "add into a store whose index is locked");
        r.expect(set_writable(base / "quarantine", true), "unlock the store");
        r.expect(!fs::exists(locked / "a.exe"), "a.exe taken");
        r.expect_eq(index_text(), before, "the index as it was");
        r.expect_eq(store.list().size(), size_t{3}, "listed through its record");
        store.flush();
        r.expect(index_text() != before, "the next flush writes it into the index");
        return r.text();
      },
      /*unprivileged=*/true);
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace av::test
