// What keeps the store safe when it runs with more rights than the owners of
// the folders it works in, when other processes share it, and on file
// systems that lack hard links or allow long names.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/json.hpp"
#include "quarantine/internal/restore_messages.hpp"
#include "quarantine_test_util.hpp"

namespace av::test {
namespace {

using internal::QuarantineStage;
using QuarantineFixes = StoreTest;

/// A process of the unprivileged user that, on request, moves its folder
/// aside and puts a link to `target` in its place.
class FolderSwapper {
 public:
  // The child process serves one request per 's' and ends on anything else. The paths are captured
  // by value, so they do not depend on the caller's arguments staying alive.
  FolderSwapper(const fs::path& folder, const fs::path& target)
      : child_(
            [=, this] {
              while (request_.receive() == 's') {
                std::error_code ec;
                fs::rename(folder, fs::path(folder.string() + ".moved"), ec);
                if (!ec) fs::create_directory_symlink(target, folder, ec);
                // The answer goes out even when a step failed, since swap() blocks until it gets
                // one. A failed rename skips the link and reports 'x'.
                done_.send(ec ? 'x' : 'k');
              }
              return std::string();
            },
            /*unprivileged=*/true) {}
  ~FolderSwapper() {
    // The child sits in receive() between requests, so it has to be told to stop before it is
    // waited for; otherwise the wait would not end.
    request_.send('q');
    child_.wait();
  }
  /// Asks for the swap and waits until it is made; false when it failed.
  bool swap() {
    request_.send('s');
    return done_.receive() == 'k';
  }

 private:
  Signal request_;
  Signal done_;
  // Members are initialized in the order of declaration. The child comes last because its body
  // uses both signals as soon as it runs.
  ChildProcess child_;
};

TEST_F(QuarantineFixes, FolderSwappedForALinkNeverRedirectsTheRemoval) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: the store must have more rights than the folder's owner";
  }
  const fs::path user = unprivileged_folder();
  const fs::path secret = tmp / "secret";
  fs::create_directory(secret);
  fs::permissions(secret, fs::perms::owner_all);
  const std::string secret_text = "root:x:0:0:root:/root:/bin/bash\n";
  write_bytes(secret / "passwd", secret_text);

  // A swap right after the path checks makes the add fail. From the copy on, the add succeeds, and
  // its removal must hit the file in the folder as it was opened, wherever that folder is now.
  const struct {
    const char* when;
    QuarantineStage stage;
    bool added;
  } cases[] = {
      {"after the checks of the path", QuarantineStage::AddResolved, false},
      {"after the copy", QuarantineStage::AddCopied, true},
      {"just before the removal", QuarantineStage::AddBeforeUnlink, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    const fs::path downloads = user / "downloads";
    std::error_code ec;
    fs::remove_all(downloads, ec);
    fs::remove_all(user / "downloads.moved", ec);
    fs::create_directory(downloads);
    write_bytes(downloads / "passwd", "malware");
    const Threat found = scanned(downloads / "passwd");
    ASSERT_TRUE(give_to_unprivileged(downloads));

    FolderSwapper swapper(downloads, secret);
    std::string id;
    {
      // The guard lives in its own block, so the hook is gone before the restore and the removal
      // further down.
      const HookGuard hook([&](QuarantineStage stage) {
        if (stage == c.stage) {
          // swap() returns only after the link is in place, so the add goes on with the path
          // already redirected.
          EXPECT_TRUE(swapper.swap());
        }
      });
      id = store().add(downloads / "passwd", found);
    }
    EXPECT_TRUE(fs::is_symlink(downloads)) << "the swap happened";
    EXPECT_EQ(read_file(secret / "passwd"), secret_text);
    EXPECT_EQ(names_in(secret), std::vector<std::string>{"passwd"});
    EXPECT_EQ(!id.empty(), c.added);
    // The file removed, if any, is the one that was copied.
    EXPECT_EQ(fs::exists(user / "downloads.moved" / "passwd"), !c.added);
    if (!c.added) {
      EXPECT_TRUE(names_in(files_dir()).empty());
      continue;
    }
    // The way back runs through the link now, and is refused.
    std::string message;
    EXPECT_FALSE(store().restore(id, message));
    EXPECT_EQ(message, internal::kRestoreOriginalExists);
    EXPECT_EQ(read_file(secret / "passwd"), secret_text);
    EXPECT_TRUE(store().remove(id));
  }
}

TEST_F(QuarantineFixes, RestoreWritesIntoTheFolderItOpened) {
  const std::string id = add_file("folder/file.exe", "content");
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directory(elsewhere);
  // The swap comes after the restore has checked the path and just before the file gets its final
  // name. Looking the path up again at that point would put the file into "elsewhere".
  const HookGuard hook([&](QuarantineStage stage) {
    if (stage != QuarantineStage::RestoreBeforeLink) return;
    fs::rename(home() / "folder", home() / "folder.moved");
    fs::create_directory_symlink(elsewhere, home() / "folder");
  });
  std::string message;
  ASSERT_TRUE(store().restore(id, message)) << message;
  EXPECT_TRUE(names_in(elsewhere).empty());
  // The exact list also shows that no temporary stayed beside the restored file.
  EXPECT_EQ(names_in(home() / "folder.moved"), std::vector<std::string>{"file.exe"});
  EXPECT_EQ(read_file(home() / "folder.moved" / "file.exe"), "content");
}

TEST_F(QuarantineFixes, AFifoNeverBlocksTheStore) {
  // A blocked open would hang the child; the alarm then ends it.
  const std::string report = run_in_child([&] {
    ::alarm(20);
    Report r;
    Quarantine store(qdir());
    const fs::path file = home() / "swapped.exe";
    r.expect(write_file(file, "content"), "write the file");
    // The scan result is computed before add() starts, so it names the regular file; the FIFO
    // takes its place only once the path has been checked.
    internal::quarantine_hooks().at_stage = [&](QuarantineStage stage) {
      if (stage != QuarantineStage::AddResolved) return;
      fs::remove(file);
      r.expect(::mkfifo(file.c_str(), 0600) == 0, "make the FIFO");
    };
    r.expect_eq(store.add(file, scanned(file)), std::string(), "add of a FIFO swapped in");
    // The hook is cleared so that the second add runs undisturbed.
    internal::quarantine_hooks() = {};
    r.expect(names_in(files_dir()).empty(), "nothing stored");

    const fs::path other = home() / "other.exe";
    r.expect(write_file(other, "other"), "write the other file");
    const std::string id = store.add(other, scanned(other));
    const fs::path payload_file = files_dir() / (id + ".qf");
    fs::remove(payload_file);
    r.expect(::mkfifo(payload_file.c_str(), 0600) == 0, "make the FIFO payload");
    std::string message;
    r.expect(!store.restore(id, message), "restore from a FIFO payload");
    r.expect_eq(message, std::string(internal::kRestorePayloadMissing), "its message");
    r.expect(!fs::exists(other), "nothing restored");
    r.expect(!store.remove(id), "a FIFO is no payload to delete");
    return r.text();
  });
  EXPECT_EQ(report, "");
}

TEST_F(QuarantineFixes, LongNamesAreRestoredThroughAShortTemporary) {
  // The suffix ".restore-" plus 12 hex digits is 21 bytes, and a file name may have 255. A name of
  // 234 bytes just fits with it, 234 + 21 = 255; one of 235 would need 256, so the temporary drops
  // the name.
  const struct {
    size_t length;
    bool short_temporary;
  } cases[] = {{200, false}, {234, false}, {235, true}, {240, true}, {255, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string name = std::string(c.length - 4, 'n') + ".exe";
    const std::string id = add_file(name, "long-named content");
    std::vector<std::string> temporaries;
    // The temporary exists only while the restore runs, so its name is collected at the last stage
    // before the final one is given.
    const HookGuard hook([&](QuarantineStage stage) {
      if (stage != QuarantineStage::RestoreBeforeLink) return;
      for (const std::string& entry : names_in(home())) {
        if (entry != name) temporaries.push_back(entry);
      }
    });
    std::string message;
    ASSERT_TRUE(store().restore(id, message)) << message;
    EXPECT_EQ(read_file(home() / name), "long-named content");
    EXPECT_EQ(names_in(home()), std::vector<std::string>{name});
    ASSERT_EQ(temporaries.size(), 1u);
    const std::string prefix = c.short_temporary ? ".restore-" : name + ".restore-";
    EXPECT_EQ(temporaries[0].substr(0, prefix.size()), prefix);
    EXPECT_TRUE(is_lower_hex(temporaries[0].substr(prefix.size()), 12)) << temporaries[0];
    fs::remove(home() / name);
  }
}

// Takes the arguments of linkat and fails with the chosen errno. Being a template, it gives one
// plain function per error, with no state to capture.
template <int Error>
int refuse_link(int, const char*, int, const char*, int) {
  errno = Error;
  return -1;
}

TEST_F(QuarantineFixes, RestoreRenamesWhereHardLinksAreRefused) {
  // The first three errors say that a hard link cannot be made here, so a rename is tried instead.
  // The last two are failures of another kind: they end the restore and keep the item.
  const struct {
    const char* why;
    decltype(internal::QuarantineHooks::link_at) link;
    bool restored;
  } cases[] = {
      {"EPERM (vfat, exfat)", refuse_link<EPERM>, true},
      {"EOPNOTSUPP", refuse_link<EOPNOTSUPP>, true},
      {"EMLINK", refuse_link<EMLINK>, true},
      {"EACCES is no reason to rename", refuse_link<EACCES>, false},
      {"ENOSPC is no reason to rename", refuse_link<ENOSPC>, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string id = add_file("nolinks.exe", "content");
    const HookGuard hook(nullptr, c.link);
    std::string message;
    EXPECT_EQ(store().restore(id, message), c.restored) << message;
    EXPECT_EQ(message, c.restored ? "" : internal::kRestoreLinkFailed);
    EXPECT_EQ(names_in(home()),
              c.restored ? std::vector<std::string>{"nolinks.exe"} : std::vector<std::string>{});
    if (c.restored) {
      EXPECT_EQ(read_file(home() / "nolinks.exe"), "content");
      EXPECT_TRUE(names_in(files_dir()).empty());
      fs::remove(home() / "nolinks.exe");
    } else {
      EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
      ASSERT_TRUE(store().remove(id));
    }
  }

  // The rename never replaces a file that appeared meanwhile either.
  const std::string id = add_file("nolinks.exe", "content");
  // The newcomer appears after the restore found the path free, and the refused link then leads to
  // the rename. The rename has to fail on an existing name, which a plain rename would overwrite.
  const HookGuard hook(
      [&](QuarantineStage stage) {
        if (stage == QuarantineStage::RestoreBeforeLink)
          write_bytes(home() / "nolinks.exe", "newcomer");
      },
      refuse_link<EPERM>);
  std::string message;
  EXPECT_FALSE(store().restore(id, message));
  EXPECT_EQ(message, internal::kRestoreLinkFailed);
  EXPECT_EQ(read_file(home() / "nolinks.exe"), "newcomer");
  EXPECT_EQ(names_in(home()), std::vector<std::string>{"nolinks.exe"});
  EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
}

TEST_F(QuarantineFixes, TwoProcessesNeverResurrectEachOthersItems) {
  const std::string x = add_file("x.exe", "x");
  const std::string y = add_file("y.exe", "y");
  Signal loaded;
  Signal restored;
  ChildProcess other([&] {
    Report r;
    // The second store is opened while x is still in it, and the signal holds the parent's restore
    // back until then. Whatever this store knew of x is out of date when it removes y.
    Quarantine second(qdir());
    loaded.send();
    restored.receive();
    // The other process restored x meanwhile; deleting y must not bring it back.
    r.expect(second.remove(y), "remove y");
    for (const QuarantineItem& item : second.list()) r.expect(item.id != x, "x listed again");
    return r.text();
  });
  loaded.receive();
  std::string message;
  ASSERT_TRUE(store().restore(x, message)) << message;
  restored.send();
  EXPECT_EQ(other.wait(), "");
  EXPECT_TRUE(store().list().empty());
  // Had the child written back its older view, x would show up here as an entry without a payload.
  EXPECT_EQ(read_file(index_path()), "[]");
  EXPECT_TRUE(names_in(files_dir()).empty());
  EXPECT_EQ(read_file(home() / "x.exe"), "x");
}

TEST_F(QuarantineFixes, TwoProcessesAddingAtOnceLoseNoItem) {
  constexpr int kEach = 8;
  const auto name_of = [](int i) {
    std::string name = "file-";
    name += std::to_string(i);
    return name;
  };
  // The 16 files are split by number: the parent adds 0 to 7 and the child 8 to 15, so the two
  // compete for the store but not for a file.
  for (int i = 0; i < 2 * kEach; ++i) make_file(name_of(i), name_of(i));
  Signal ready;
  Signal go;
  store();
  ChildProcess other([&] {
    Report r;
    Quarantine second(qdir());
    // The two signals line the processes up, so that both loops start at about the same time and
    // their adds can overlap.
    ready.send();
    go.receive();
    for (int i = kEach; i < 2 * kEach; ++i) {
      r.expect(!second.add(home() / name_of(i), scanned(home() / name_of(i))).empty(),
               "add in the child");
    }
    return r.text();
  });
  ready.receive();
  go.send();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_FALSE(store().add(home() / name_of(i), scanned(home() / name_of(i))).empty());
  }
  EXPECT_EQ(other.wait(), "");
  EXPECT_EQ(store().list().size(), static_cast<size_t>(2 * kEach));
  // list() also finds items that only their records hold, so the index file is read directly to
  // see that neither process overwrote the other's entries.
  const nlohmann::json index = parse_json(read_file(index_path()));
  ASSERT_TRUE(index.is_array());
  EXPECT_EQ(index.size(), static_cast<size_t>(2 * kEach)) << "every item reached the index";
  EXPECT_TRUE(names_in(home()).empty());
}

}  // namespace
}  // namespace av::test
