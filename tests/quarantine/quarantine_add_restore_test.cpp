// Quarantining, restoring and deleting files, with the refusals that keep a
// file where it is.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/identifiers.hpp"
#include "quarantine_test_util.hpp"

namespace av::test {
namespace {

/// Every byte value, in a length that is no multiple of the copy chunk.
std::string binary_content(size_t size) {
  // 131 is odd, so each full run of 256 bytes holds every value once, and i / 256 shifts the next
  // run by one. Byte 0 is 0 and byte 1 is 131, while byte 256 is 1, because 256 * 131 is a
  // multiple of 256.
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
  return bytes;
}

using QuarantineAddRestore = StoreTest;

// Each case goes through a whole cycle of add, list and restore. The sizes sit around 65536:
// nothing, one byte, exactly that many, one more, and 3 * 65536 + 77 = 196685, so both a full last
// block and a partial one are copied.
TEST_F(QuarantineAddRestore, RoundTripKeepsEveryByte) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty.bin", ""},
      {"one.bin", "M"},
      {"chunk.bin", binary_content(65536)},
      {"chunk-and-one.bin", binary_content(65537)},
      {"several-chunks.bin", binary_content(3 * 65536 + 77)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = make_file(c.name, c.content);
    // The clock is read on both sides of the add, so the recorded time can be checked as a range
    // without knowing its exact value.
    const int64_t before = now_ms();
    const std::string id = store().add(file, scanned(file, "", "Name", "Detail"));
    const int64_t after = now_ms();
    ASSERT_TRUE(is_lower_hex(id, 24)) << id;
    // symlink_status looks at the name itself, so even a dangling link left at the path would fail
    // this check.
    EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
    // The payload on disk is the scrambled form of the content, while the digest and size listed
    // below are those of the original bytes.
    EXPECT_EQ(read_file(payload(id)), scrambled(c.content));

    const std::vector<QuarantineItem> items = store().list();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, id);
    // The record holds the resolved path, so the expected one is built from the canonical home.
    // The two would differ if the temporary folder itself were reached through a link.
    EXPECT_EQ(items[0].original_path, fs::canonical(home()) / c.name);
    EXPECT_EQ(items[0].name, "Name");
    EXPECT_EQ(items[0].detail, "Detail");
    EXPECT_EQ(items[0].sha256, sha256_hex(c.content));
    EXPECT_EQ(items[0].size, static_cast<int64_t>(c.content.size()));
    EXPECT_GE(items[0].quarantined_at, before);
    EXPECT_LE(items[0].quarantined_at, after);

    // A successful restore has to clear the message, which is why it starts out non-empty.
    std::string message = "stale";
    ASSERT_TRUE(store().restore(id, message)) << message;
    EXPECT_EQ(message, "");
    EXPECT_EQ(read_file(file), c.content);
    EXPECT_TRUE(store().list().empty());
    EXPECT_TRUE(names_in(files_dir()).empty());
    EXPECT_EQ(names_in(home()), std::vector<std::string>{c.name}) << "no temporary is left";
    // Once its only item has left, the index is an empty array, not a missing file or a stale
    // entry.
    EXPECT_EQ(read_file(index_path()), "[]");
    // The next case expects its own file to be the only name in the home folder.
    fs::remove(file);
  }
}

// The expected mode comes from the umask alone: 022 and 077 leave 0600 as it is, while 0277 also
// takes the owner's write bit and gives 0400. The wide permissions set on the original play no
// part in it.
TEST_F(QuarantineAddRestore, RestoredFileHasModeSixHundredLessTheMask) {
  for (const mode_t mask : {022, 077, 0277}) {
    SCOPED_TRACE(mask);
    const fs::path file = make_file("mode.exe", "content");
    fs::permissions(file, fs::perms::all);
    const std::string id = add_file("mode.exe", "content");
    // The umask belongs to the whole process, so it is put back before the assertion, which would
    // leave the test early on failure and let the mask leak into other tests.
    const mode_t previous = ::umask(mask);
    std::string message;
    const bool restored = store().restore(id, message);
    ::umask(previous);
    ASSERT_TRUE(restored) << message;
    EXPECT_EQ(mode_of(file), static_cast<int>(0600 & ~mask));
    fs::remove(file);
  }
}

TEST_F(QuarantineAddRestore, RestoreMakesMissingFolders) {
  const std::string id = add_file("deep/er/file.exe", "content");
  // Both levels of the path are gone, so the restore has to create "deep" and then "er" before it
  // can place the file.
  fs::remove_all(home() / "deep");
  std::string message;
  ASSERT_TRUE(store().restore(id, message)) << message;
  EXPECT_EQ(read_file(home() / "deep" / "er" / "file.exe"), "content");
}

TEST_F(QuarantineAddRestore, AddRefusesAndLeavesTheFileWhereItIs) {
  // No add has run yet, so the store's folders are made by hand before files are planted in them.
  fs::create_directories(files_dir());
  write_bytes(qdir() / "inside.exe", "in the store");
  write_bytes(files_dir() / "deeper.exe", "below the store");
  write_bytes(qdir() / "in-\xff.exe", "in the store, named in bytes");
  make_file("target.exe", "linked to");
  fs::create_symlink(home() / "target.exe", home() / "link.exe");
  fs::create_directory(home() / "folder");
  ASSERT_EQ(::mkfifo((home() / "fifo").c_str(), 0600), 0);
  make_file("wrong-digest.exe", "content");
  // The store reached through a linked folder is still the store.
  fs::create_directory_symlink(qdir(), home() / "store-link");

  // Each case pairs a path with the exact reason expected, so a refusal for some other cause fails
  // too. An entry without a digest is refused for its path; only the "wrong-digest" entry gets as
  // far as the content.
  const struct {
    const char* why;
    fs::path path;
    std::string sha256;
    std::string reason;
  } cases[] = {
      {"symbolic link to a file", home() / "link.exe", "", "The path is not a regular file"},
      {"folder", home() / "folder", "", "The path is not a regular file"},
      {"FIFO", home() / "fifo", "", "The path is not a regular file"},
      {"missing", home() / "missing.exe", "", "Couldn't inspect the file: No such file or directory"},
      {"inside the store", qdir() / "inside.exe", "", "The file lies inside the quarantine folder"},
      {"below the store", files_dir() / "deeper.exe", "", "The file lies inside the quarantine folder"},
      {"the store through a link", home() / "store-link" / "inside.exe", "",
       "The file lies inside the quarantine folder"},
      {"digest of other content", home() / "wrong-digest.exe", sha256_hex("other"),
       "The file's content is no longer the content that was found"},
      // A name that is not UTF-8 is refused only for what refuses any name.
      {"name that is not UTF-8, inside the store", qdir() / "in-\xff.exe", "",
       "The file lies inside the quarantine folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string reason;
    EXPECT_EQ(store().add(c.path, scanned(c.path, c.sha256), &reason), "");
    EXPECT_EQ(reason, c.reason);
  }
  EXPECT_TRUE(store().list().empty());
  // Only the planted file remains: no refused add left a payload, a record or a temporary behind.
  EXPECT_EQ(names_in(files_dir()), std::vector<std::string>{"deeper.exe"});
  EXPECT_EQ(read_file(home() / "target.exe"), "linked to");
  // The link and its target both stay, so the refusal neither removed the link nor followed it.
  EXPECT_TRUE(fs::is_symlink(home() / "link.exe"));
  EXPECT_EQ(read_file(home() / "wrong-digest.exe"), "content");
  EXPECT_EQ(read_file(qdir() / "inside.exe"), "in the store");
  EXPECT_EQ(read_file(qdir() / "in-\xff.exe"), "in the store, named in bytes");
}

// Only the file a scan read is taken: a result must name it and its content,
// and the path must still lead to it, not to another file of the same bytes.
TEST_F(QuarantineAddRestore, AddTakesOnlyTheFileTheScanRead) {
  const fs::path other = make_file("other/t.exe", "detected");
  const fs::path file = make_file("d/t.exe", "detected");
  // The scan runs once, before any change, so every case carries the identity of the first file.
  // Both files hold the same bytes, so a digest alone could not tell them apart.
  const Threat found = scanned(file);
  Threat without_file = found;
  without_file.file.reset();
  Threat without_digest = found;
  without_digest.sha256.clear();
  // The cases run in order and build on each other: the third leaves a copy at d/t.exe, and the
  // fourth then moves the whole folder "d" away.
  const struct {
    const char* why;
    Threat result;
    std::function<void()> change;
  } cases[] = {
      {"a result that names no file", without_file, [] {}},
      {"a result without a digest", without_digest, [] {}},
      {"the file replaced by a copy", found,
       [&] {
         // The scanned file is renamed, not deleted, so its inode stays in use and the copy cannot
         // be given the same number.
         fs::rename(file, home() / "d" / "t.old");
         fs::copy_file(other, file);
       }},
      {"its folder swapped for a link", found,
       [&] {
         // After this the path leads to other/t.exe, a regular file with the right content, so
         // only its identity gives it away.
         fs::rename(home() / "d", home() / "d.away");
         fs::create_directory_symlink(home() / "other", home() / "d");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The change comes after the scan and before the add, the gap in which a path can come to mean
    // another file.
    c.change();
    std::string reason;
    EXPECT_EQ(store().add(file, c.result, &reason), "");
    EXPECT_EQ(reason, "The file at the path is no longer the one found");
    EXPECT_EQ(read_file(file), "detected");
    EXPECT_EQ(read_file(other), "detected");
  }
  EXPECT_TRUE(store().list().empty());
  EXPECT_TRUE(names_in(files_dir()).empty());
}

TEST_F(QuarantineAddRestore, AddThroughALinkedFolderRecordsTheCanonicalPath) {
  make_file("real/file.exe", "content");
  fs::create_directory_symlink(home() / "real", home() / "alias");
  const std::string id =
      store().add(home() / "alias" / "file.exe", scanned(home() / "alias" / "file.exe"));
  ASSERT_FALSE(id.empty());
  // The file is taken from the real folder, while the link that led to it stays.
  EXPECT_FALSE(fs::exists(home() / "real" / "file.exe"));
  EXPECT_TRUE(fs::is_symlink(home() / "alias"));
  ASSERT_EQ(store().list().size(), 1u);
  EXPECT_EQ(store().list()[0].original_path, fs::canonical(home()) / "real" / "file.exe");
  EXPECT_EQ(store().list()[0].sha256, sha256_hex("content"));
}

TEST_F(QuarantineAddRestore, RestoreNeverReplacesWhatStandsAtThePath) {
  // One item serves all the cases, because a refused restore must leave it in the store. If one
  // case lost it, the next would fail as well.
  const std::string id = add_file("taken.exe", "quarantined");
  const fs::path path = home() / "taken.exe";
  const struct {
    const char* why;
    std::function<void()> occupy;
  } cases[] = {
      {"a file", [&] { write_bytes(path, "newer file"); }},
      {"a folder", [&] { fs::create_directory(path); }},
      {"a dangling link", [&] { fs::create_symlink(home() / "nowhere", path); }},
      {"a link to a file",
       [&] {
         write_bytes(home() / "other", "x");
         fs::create_symlink(home() / "other", path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::error_code ec;
    // remove_all deletes a link itself and not what it points to, so "other" needs its own
    // removal. The error codes are ignored because neither has to exist yet.
    fs::remove_all(path, ec);
    fs::remove(home() / "other", ec);
    c.occupy();
    // For a link the target text is compared, not the content behind it: a dangling link has no
    // content, and a replaced link could lead to equal bytes.
    const auto occupant = [&] {
      return fs::is_symlink(fs::symlink_status(path)) ? fs::read_symlink(path).string()
                                                      : read_file(path);
    };
    const std::string before = occupant();
    std::string message;
    EXPECT_FALSE(store().restore(id, message));
    EXPECT_EQ(message,
              "The original path already exists or cannot be checked; move it before restoring");
    EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
    // The payload is unchanged too, so the user can move the occupant away and restore later.
    EXPECT_EQ(read_file(payload(id)), scrambled("quarantined"));
    for (const std::string& name : names_in(home())) {
      EXPECT_EQ(name.find(".restore-"), std::string::npos) << "temporary left: " << name;
    }
    EXPECT_EQ(occupant(), before);
  }
}

TEST_F(QuarantineAddRestore, RestoreRefusesAPathThroughALinkOrAFile) {
  const std::string id = add_file("folder/file.exe", "content");
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directory(elsewhere);
  // The file's own name is free in every case, so the refusal can only come from a folder on the
  // way to it. The last case has to stay last, since it turns the home folder itself into a link.
  const struct {
    const char* why;
    std::function<void()> prepare;
  } cases[] = {
      {"folder replaced by a link",
       [&] { fs::create_directory_symlink(elsewhere, home() / "folder"); }},
      {"folder replaced by a file", [&] { write_bytes(home() / "folder", "plain"); }},
      {"home replaced by a link",
       [&] {
         fs::rename(home(), tmp / "home.moved");
         fs::create_directory_symlink(tmp / "home.moved", home());
         // The folder exists behind the link, so the path would be complete if links were
         // followed.
         fs::create_directory(tmp / "home.moved" / "folder");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::error_code ec;
    fs::remove_all(home() / "folder", ec);
    c.prepare();
    std::string message;
    EXPECT_FALSE(store().restore(id, message));
    EXPECT_EQ(message,
              "The original path already exists or cannot be checked; move it before restoring");
    EXPECT_TRUE(names_in(elsewhere).empty());
    // In the first two cases this folder does not exist, and the list is then empty as well.
    EXPECT_TRUE(names_in(tmp / "home.moved" / "folder").empty());
    EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
  }
}

TEST_F(QuarantineAddRestore, DamagedPayloadFailsTheIntegrityCheck) {
  const struct {
    const char* why;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"a flipped byte",
       [](std::string p) {
         // A flip keeps the length, so only the digest can reveal it; the other two cases change
         // the size.
         p[5] ^= 0x01;
         return p;
       }},
      {"a byte missing",
       [](std::string p) {
         p.pop_back();
         return p;
       }},
      {"a byte too many", [](std::string p) { return p + "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string id = add_file("damaged.exe", "payload content");
    write_bytes(payload(id), c.damage(read_file(payload(id))));
    std::string message;
    EXPECT_FALSE(store().restore(id, message));
    EXPECT_EQ(message, "The quarantine payload failed its size or SHA-256 integrity check");
    EXPECT_TRUE(names_in(home()).empty()) << "nothing restored, no temporary left";
    EXPECT_EQ(listed_ids(), std::vector<std::string>{id});
    // Each case adds the same name again and expects a single listed id, so the damaged item has
    // to go first.
    ASSERT_TRUE(store().remove(id));
  }
}

TEST_F(QuarantineAddRestore, ItemWithoutDigestIsCheckedBySizeAlone) {
  const std::string id = add_file("nodigest.exe", "abc");
  std::string record_text = read_file(record(id));
  // An item recorded without a digest (an older store, a hand-made record).
  const size_t at = record_text.find(sha256_hex("abc"));
  ASSERT_NE(at, std::string::npos);
  // Only the 64 hex digits of the SHA-256 are cut out, so the field stays in the JSON as an empty
  // string.
  record_text.erase(at, 64);
  write_bytes(record(id), record_text);
  // The index still holds the digest. Without it the store has to take the item from the edited
  // record.
  fs::remove(index_path());
  // "xyz" has the three bytes of "abc" but another digest, so it passes only when size is the sole
  // check.
  write_bytes(payload(id), scrambled("xyz"));
  std::string message;
  ASSERT_TRUE(store().restore(id, message)) << message;
  EXPECT_EQ(read_file(home() / "nodigest.exe"), "xyz");
}

TEST_F(QuarantineAddRestore, RestoreReportsUnknownAndMissing) {
  std::string message;
  // This id has the right form, 24 lower-case hex digits, but names no item.
  EXPECT_FALSE(store().restore("0123456789abcdef01234567", message));
  EXPECT_EQ(message, "Not found");
  const std::string id = add_file("payload-gone.exe", "content");
  EXPECT_FALSE(store().restore(id.substr(0, 23), message)) << "ids match exactly";
  EXPECT_EQ(message, "Not found");

  for (const char* replacement : {"missing", "folder", "link"}) {
    SCOPED_TRACE(replacement);
    std::error_code ec;
    fs::remove_all(payload(id), ec);
    // Comparing with a std::string compares the text; two plain literals would be compared by
    // address.
    if (replacement == std::string("folder")) fs::create_directory(payload(id));
    if (replacement == std::string("link")) {
      // The link leads to a payload with the right content, so the refusal is about the link
      // itself and not about a failed integrity check.
      write_bytes(tmp / "payload-copy", scrambled("content"));
      fs::create_symlink(tmp / "payload-copy", payload(id));
    }
    EXPECT_FALSE(store().restore(id, message));
    EXPECT_EQ(message, "The quarantine payload is missing or is not a regular file");
    EXPECT_FALSE(fs::exists(home() / "payload-gone.exe"));
  }
}

TEST_F(QuarantineAddRestore, RemoveDeletesItemPayloadAndRecord) {
  const std::string kept = add_file("kept.exe", "kept");
  const std::string id = add_file("deleted.exe", "deleted");
  EXPECT_FALSE(store().remove("0123456789abcdef01234567"));
  ASSERT_TRUE(store().remove(id));
  EXPECT_FALSE(store().remove(id)) << "already gone";
  EXPECT_EQ(listed_ids(), std::vector<std::string>{kept});
  // Each item owns two files, the record and the payload. Only the pair of the item that was kept
  // is left.
  EXPECT_EQ(names_in(files_dir()), (std::vector<std::string>{kept + ".json", kept + ".qf"}));
  EXPECT_FALSE(fs::exists(home() / "deleted.exe"));

  // Something other than a payload in its place is not deleted.
  fs::remove(payload(kept));
  fs::create_directory(payload(kept));
  EXPECT_FALSE(store().remove(kept));
  // The failed removal leaves the item listed, so it does not vanish while something still stands
  // in its payload's place.
  EXPECT_EQ(listed_ids(), std::vector<std::string>{kept});
  EXPECT_TRUE(fs::is_directory(payload(kept)));
}

TEST_F(QuarantineAddRestore, ThreadsShareOneStore) {
  constexpr int kThreads = 4;
  constexpr int kFilesEach = 6;
  auto name_of = [](int t, int i) {
    std::string name = "file-";
    // Factor 100 keeps the names apart as long as a thread has at most 100 files: thread 0 uses 0
    // to 5, thread 3 uses 300 to 305.
    name += std::to_string(t * 100 + i);
    return name;
  };
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kFilesEach; ++i) make_file(name_of(t, i), name_of(t, i));
  }
  Quarantine& shared = store();
  // The threads only count failures, and the assertions run after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFilesEach; ++i) {
        const std::string id = shared.add(home() / name_of(t, i), scanned(home() / name_of(t, i)));
        std::string message;
        // Every other file comes back at once.
        if (id.empty() || (i % 2 == 0 && !shared.restore(id, message))) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(shared.list().size(), static_cast<size_t>(kThreads * kFilesEach / 2));
  EXPECT_EQ(names_in(home()).size(), static_cast<size_t>(kThreads * kFilesEach / 2));
  // The 4 * 3 = 12 items left have a payload and a record each, which makes 24 files; 12 more
  // files are back in the home folder.
  EXPECT_EQ(names_in(files_dir()).size(), static_cast<size_t>(kThreads * kFilesEach));
}

}  // namespace
}  // namespace av::test
