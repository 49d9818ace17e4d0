// The on-disk format: the index, the recovery records and the payloads, and
// what a load makes of a damaged store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarantine/internal/store_layout.hpp"
#include "quarantine_test_util.hpp"

namespace av::test {
namespace {

// Pins the quarantine store's files byte for byte by building them by hand and comparing them with
// what the store reads and writes. The text helpers produce an item's JSON at the indent of a
// record or of the index, and the fixture lays those texts and scrambled payloads into the store's
// folder. The tests then list, restore or remove through the store and compare the files on disk
// again. An index that parses whole decides which items it lists and in what order; records bring
// back items it does not list, provided their payload exists.
constexpr char kIdA[] = "aaaaaaaaaaaaaaaaaaaaaaaa";
constexpr char kIdB[] = "bbbbbbbbbbbbbbbbbbbbbbbb";
constexpr char kIdC[] = "cccccccccccccccccccccccc";
constexpr char kIdD[] = "dddddddddddddddddddddddd";

/// One item object as the store writes it inside the index (indented by four)
/// or alone as a record (indented by two).
std::string object_text(const std::string& id, const std::string& path, const std::string& name,
                        int64_t size, const std::string& indent) {
  // The first brace carries no indent, because index_text puts two spaces before it. With an
  // indent of two the members stand at four and the closing brace at two; with an empty indent the
  // members stand at two. Path and name go in unescaped, so a caller must pass them as JSON string
  // content, already escaped.
  return "{\n" + indent + "  \"detail\": \"found by test\",\n" + indent + "  \"id\": \"" + id +
         "\",\n" + indent + "  \"name\": \"" + name + "\",\n" + indent + "  \"original_path\": \"" +
         path + "\",\n" + indent + "  \"quarantined_at\": 1700000000000,\n" + indent +
         "  \"sha256\": \"\",\n" + indent + "  \"size\": " + std::to_string(size) + "\n" + indent +
         "}";
}

std::string index_text(const std::vector<std::string>& objects) {
  // An empty store is "[]" on one line, the text the store leaves once its last item is removed.
  if (objects.empty()) return "[]";
  std::string text = "[\n";
  for (size_t i = 0; i < objects.size(); ++i) {
    // The last object gets a newline without a comma, and nothing follows the closing bracket, not
    // even a newline.
    text += "  " + objects[i] + (i + 1 < objects.size() ? ",\n" : "\n");
  }
  return text + "]";
}

// Its records and index objects are built from the same path, name and fixed time, so an item
// recovered from a record can be compared byte for byte with index_object. For that the size
// passed to index_object must be the length of the content laid down.
class StoreFormat : public StoreTest {
 protected:
  /// Lays down item `id` as the store would: its payload and its record.
  void lay_item(const std::string& id, const std::string& content, bool with_payload = true,
                const std::string& record_name = "") {
    fs::create_directories(files_dir());
    if (with_payload) write_bytes(payload(id), scrambled(content));
    // A given record name puts the record under a file name that disagrees with the id inside it.
    const std::string name = record_name.empty() ? id + ".json" : record_name;
    write_bytes(files_dir() / name, object_text(id, path_for(id), "Test/" + id.substr(0, 1),
                                                static_cast<int64_t>(content.size()), ""));
  }
  std::string path_for(const std::string& id) const {
    // The first letter of the id names the file, so kIdA belongs to a.exe. Ids used together must
    // differ in that letter, or their paths would collide.
    return (home() / (id.substr(0, 1) + ".exe")).string();
  }
  std::string index_object(const std::string& id, int64_t size,
                           const std::string& name = "") const {
    return object_text(id, path_for(id), name.empty() ? "Test/" + id.substr(0, 1) : name, size,
                       "  ");
  }
  std::set<std::string> listed_set() {
    const auto ids = listed_ids();
    return {ids.begin(), ids.end()};
  }
};

TEST_F(StoreFormat, EveryFolderItMakesIsTheOwnersAlone) {
  // The usual mask, under which the default mode would let every user in.
  const mode_t mask = ::umask(022);
  // The result is dropped: the call is made for the folders it leaves behind. The mask belongs to
  // the whole process, so it is put back before a failed check can leave the test.
  store();
  ::umask(mask);
  // The data folder above the store is made too, when it is missing.
  for (const fs::path& folder : {qdir().parent_path(), qdir(), files_dir()}) {
    struct stat st;
    // A fatal check, since st is not initialised when stat fails.
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // 07777 drops the file type but keeps the set-id and sticky bits, so a folder of mode 02700
    // would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST_F(StoreFormat, IndexRecordAndPayloadBytes) {
  // Under this mask a file created with the usual 0666 would end up 0644, which the mode checks
  // below would catch.
  const mode_t mask = ::umask(022);
  const std::string content = "hello, quarantine!";
  const fs::path file = make_file("sample.exe", content);
  const std::string id = store().add(file, scanned(file));
  ::umask(mask);
  ASSERT_TRUE(is_lower_hex(id, 24)) << id;
  const std::vector<QuarantineItem> items = store().list();
  ASSERT_EQ(items.size(), 1u);
  const QuarantineItem& item = items[0];

  // The whole text is spelled out, so a change in key order, spacing or a final newline fails. The
  // time is taken from the listed item, as it cannot be known beforehand. The path is expected
  // with its links resolved, and the size is the 18 bytes of the content.
  const std::string record_bytes =
      "{\n"
      "  \"detail\": \"signature match\",\n"
      "  \"id\": \"" +
      id +
      "\",\n"
      "  \"name\": \"EICAR-Test-File\",\n"
      "  \"original_path\": \"" +
      fs::canonical(home()).string() +
      "/sample.exe\",\n"
      "  \"quarantined_at\": " +
      std::to_string(item.quarantined_at) +
      ",\n"
      "  \"sha256\": \"" +
      sha256_hex(content) +
      "\",\n"
      "  \"size\": 18\n"
      "}";
  EXPECT_EQ(read_file(record(id)), record_bytes);
  // Two spaces after each newline turn the record into an element of the index: a member at two
  // spaces moves to four. The first brace gets its two from the opening "[\n  " below.
  std::string indented;
  for (const char c : record_bytes) indented += c == '\n' ? std::string("\n  ") : std::string(1, c);
  EXPECT_EQ(read_file(index_path()), "[\n  " + indented + "\n]");
  // The expected bytes are written out instead of computed with scrambled(), so changing the store
  // and that helper alike still fails here. The 36 digits are 18 bytes, as many as the content
  // has.
  const std::string payload_bytes = read_file(payload(id));
  EXPECT_EQ(to_hex(std::vector<uint8_t>(payload_bytes.begin(), payload_bytes.end())),
            "23001f181d435610250d1b0f0a011b0b2e44");
  for (const fs::path& path : {payload(id), record(id), index_path()}) {
    EXPECT_EQ(mode_of(path), 0600) << path;
  }
  // Exact listings also show that no temporary file is left beside the index or the payload.
  EXPECT_EQ(names_in(qdir()), (std::vector<std::string>{"files", "index.json", "store.lock"}));
  EXPECT_EQ(names_in(files_dir()), (std::vector<std::string>{id + ".json", id + ".qf"}));

  ASSERT_TRUE(store().remove(id));
  EXPECT_EQ(read_file(index_path()), "[]");
  EXPECT_TRUE(names_in(files_dir()).empty());
}

TEST_F(StoreFormat, StoreWrittenByTheFormatLoadsUnchanged) {
  lay_item(kIdA, "first content");
  lay_item(kIdB, "second");
  // The sizes are the lengths of the two contents: 13 for "first content" and 6 for "second".
  const std::string both = index_text({index_object(kIdA, 13), index_object(kIdB, 6)});
  write_bytes(index_path(), both);

  const std::vector<QuarantineItem> items = store().list();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, kIdA);
  EXPECT_EQ(items[0].original_path, path_for(kIdA));
  EXPECT_EQ(items[0].name, "Test/a");
  EXPECT_EQ(items[0].detail, "found by test");
  EXPECT_EQ(items[0].sha256, "");
  EXPECT_EQ(items[0].size, 13);
  EXPECT_EQ(items[0].quarantined_at, 1700000000000);
  EXPECT_EQ(items[1].id, kIdB);
  EXPECT_EQ(read_file(index_path()), both) << "loading rewrites nothing";

  std::string message;
  ASSERT_TRUE(store().restore(kIdA, message)) << message;
  EXPECT_EQ(read_file(path_for(kIdA)), "first content");
  // A restore takes the item out of the index and removes its record and payload, while the other
  // item keeps its bytes.
  EXPECT_EQ(read_file(index_path()), index_text({index_object(kIdB, 6)}));
  EXPECT_EQ(names_in(files_dir()),
            (std::vector<std::string>{std::string(kIdB) + ".json", std::string(kIdB) + ".qf"}));
}

// Paths as the writer has always stored them, escapes and all; none carries
// the bytes in hex, so every one must load as it stands and be written back
// to the same bytes.
TEST_F(StoreFormat, StoreOfUtf8PathsRewritesByteForByte) {
  // In the kIdB row the stored text holds backslash escapes for the quotes, the backslash, the
  // newline and the byte 0x1f, and the path holds the characters themselves. The other rows are
  // the same in both columns, since UTF-8 is stored unescaped. The kIdC path really contains
  // U+FFFD, which must not be taken for a sign of undecodable bytes.
  const struct {
    const char* id;
    std::string stored;  // the JSON string's content as written
    std::string path;
  } paths[] = {
      {kIdA, "/home/\xc3\xbc/\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.exe",
       "/home/\xc3\xbc/\xd1\x84\xd0\xb0\xd0\xb9\xd0\xbb.exe"},
      {kIdB, "/home/u/a \\\"b\\\" \\\\ c\\n\\u001f.exe", "/home/u/a \"b\" \\ c\n\x1f.exe"},
      {kIdC, "/home/u/x\xef\xbf\xbd.exe", "/home/u/x\xef\xbf\xbd.exe"},
      {kIdD, "/home/u/\xf0\x9f\x98\x80 emoji", "/home/u/\xf0\x9f\x98\x80 emoji"},
  };
  std::vector<std::string> objects;
  fs::create_directories(files_dir());
  for (const auto& p : paths) {
    const std::string record_text = object_text(p.id, p.stored, "Test", 4, "");
    write_bytes(record(p.id), record_text);
    write_bytes(payload(p.id), scrambled("data"));
    objects.push_back(object_text(p.id, p.stored, "Test", 4, "  "));
  }
  const std::string index = index_text(objects);
  write_bytes(index_path(), index);

  const std::vector<QuarantineItem> items = store().list();
  ASSERT_EQ(items.size(), std::size(paths));
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(paths[i].id);
    EXPECT_EQ(items[i].original_path, paths[i].path);
    // Seven is the number of members object_text writes; an extra one for these paths would change
    // the stored bytes.
    EXPECT_EQ(items[i].to_json().size(), 7u);
    EXPECT_EQ(internal::item_text(items[i]), read_file(record(paths[i].id)));
  }
  // A change and its undoing rewrite the index twice: the same bytes again.
  const std::string id = add_file("new.exe", "new");
  // Shows that the add did rewrite the index. Without it the last comparison would also hold for
  // an index that was never touched.
  EXPECT_NE(read_file(index_path()), index);
  ASSERT_TRUE(store().remove(id));
  EXPECT_EQ(read_file(index_path()), index);
}

TEST_F(StoreFormat, RecoveryRecordsRelistItemsOfADamagedIndex) {
  lay_item(kIdA, "alpha");
  lay_item(kIdB, "beta");
  lay_item(kIdC, "no payload", /*with_payload=*/false);
  // A record whose file name is not its id.
  lay_item(kIdD, "misnamed", true, std::string(24, 'e') + ".json");
  // Has a payload but does not parse, whereas the kIdC record parses but has no payload. With the
  // misnamed kIdD record, that leaves kIdA and kIdB as the items to recover.
  write_bytes(files_dir() / (std::string(24, 'f') + ".json"), "{not json");
  write_bytes(files_dir() / (std::string(24, 'f') + ".qf"), "x");

  const struct {
    const char* why;
    std::optional<std::string> index;  // none: no index file; "<dir>": a folder
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"not JSON", "garbage \xff\xfe"},
      {"truncated", "[\n  {\n    \"detail\": "},
      {"an object", R"({"items": []})"},
      {"with a comment", "// hand edited\n[]"},
      {"invalid entries only", R"([1, "x", {"id": 5}, null])"},
      {"unreadable", "<dir>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::error_code ec;
    fs::remove_all(index_path(), ec);
    // An empty optional equals no string, so the "missing" case takes neither branch and leaves no
    // index. The "empty" case holds a value and writes a file of zero bytes.
    if (c.index == "<dir>") {
      fs::create_directories(index_path() / "inside");
    } else if (c.index) {
      write_bytes(index_path(), *c.index);
    }
    // A new store for each case has to load from disk and cannot answer from what an earlier one
    // had read.
    Quarantine fresh(qdir());
    std::set<std::string> ids;
    for (const QuarantineItem& item : fresh.list()) ids.insert(item.id);
    EXPECT_EQ(ids, (std::set<std::string>{kIdA, kIdB}));
  }
}

TEST_F(StoreFormat, IndexCountsOnlyWhenItParsesWhole) {
  // Items listed only by the index: payloads without records.
  fs::create_directories(files_dir());
  // Without records nothing can be recovered, so an index that is refused shows as an empty list.
  write_bytes(payload(kIdA), scrambled("alpha"));
  write_bytes(payload(kIdB), scrambled("beta"));
  const std::string a = index_object(kIdA, 5);
  const std::string b = index_object(kIdB, 4);
  // An index of item A with only its id, its path and one more member.
  const auto bare = [&](const char* member) {
    // With the member "size": 5 this gives one object holding the id, the path and that size. That
    // case is listed, which shows that the refused ones fail for the nested value and not for the
    // members left out.
    std::string text = R"([{"id": ")";
    text += kIdA;
    text += R"(", "original_path": "/x/a.exe", )";
    text += member;
    return text + "}]";
  };
  const struct {
    const char* why;
    std::string index;
    std::vector<std::string> listed;
  } cases[] = {
      {"whole", "[" + a + "," + b + "]", {kIdA, kIdB}},
      {"cut after an item", "[" + a + "," + b, {}},
      {"garbage after the array", "[" + a + "] x", {}},
      {"a second value", "[" + a + "][]", {}},
      {"nested too deep",
       "[" + a + "," + std::string(100000, '[') + std::string(100000, ']') + "]",
       {}},
      {"scalars and arrays among the items", "[1, [" + b + "], \"x\", " + a + ", null]", {kIdA}},
      {"an item key holding an array", bare(R"("name": ["x"])"), {}},
      {"an item key holding an object", bare(R"("size": {})"), {}},
      {"the same without them", bare(R"("size": 5)"), {kIdA}},
      {"unknown keys with nested values",
       "[{\"comment\": {\"deep\": [[1], {}]}, " + a.substr(1) + "]",
       {kIdA}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    write_bytes(index_path(), c.index);
    EXPECT_EQ(Quarantine(qdir()).list().size(), c.listed.size());
    EXPECT_EQ(listed_ids(), c.listed);
  }
}

TEST_F(StoreFormat, RecoveredItemsJoinTheIndexWithTheNextSave) {
  lay_item(kIdA, "alpha");
  lay_item(kIdB, "beta");
  // Item B is left out of the index and is known through its record alone.
  write_bytes(index_path(), index_text({index_object(kIdA, 5)}));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{kIdA, kIdB})) << "index order, then recovered";
  EXPECT_EQ(read_file(index_path()), index_text({index_object(kIdA, 5)}));

  ASSERT_TRUE(store().remove(kIdA));
  // Removing A saves the index, and B enters it with the name, path and size from its record.
  EXPECT_EQ(read_file(index_path()), index_text({index_object(kIdB, 4)}));
}

TEST_F(StoreFormat, FirstOccurrenceOfAnIdWins) {
  lay_item(kIdA, "alpha");
  lay_item(kIdB, "beta");
  // The name tells the two entries of A apart. The record of A says "Test/a", so "first" also
  // shows that the index entry is preferred to the record.
  write_bytes(index_path(), index_text({index_object(kIdA, 5, "first"), index_object(kIdB, 4),
                                        index_object(kIdA, 5, "second")}));
  const std::vector<QuarantineItem> items = store().list();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, kIdA);
  EXPECT_EQ(items[0].name, "first");
  EXPECT_EQ(items[1].id, kIdB);
}

TEST_F(StoreFormat, IndexEntryWithoutPayloadStaysListedUntilRemoved) {
  // A record without a payload is not enough to recover an item; here the index entry is what
  // keeps it listed.
  lay_item(kIdC, "gone", /*with_payload=*/false);
  lay_item(kIdA, "alpha");
  write_bytes(index_path(), index_text({index_object(kIdC, 4), index_object(kIdA, 5)}));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{kIdC, kIdA}));

  std::string message;
  // The refused restore must leave no file at the original path, and the item can still be removed
  // afterwards.
  EXPECT_FALSE(store().restore(kIdC, message));
  EXPECT_EQ(message, "The quarantine payload is missing or is not a regular file");
  EXPECT_FALSE(fs::exists(path_for(kIdC)));

  // Its payload is gone already: deleting drops the item and its record.
  ASSERT_TRUE(store().remove(kIdC));
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{kIdA}));
  EXPECT_EQ(read_file(index_path()), index_text({index_object(kIdA, 5)}));
  EXPECT_FALSE(fs::exists(record(kIdC)));
  EXPECT_TRUE(fs::exists(payload(kIdA)));
}

}  // namespace
}  // namespace av::test
