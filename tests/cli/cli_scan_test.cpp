// The command-line scan of the built program: one block per scanned file, the
// summary and the exit status, for files, folders, archives and quarantine.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/program_fixture.hpp"
#include "foundation/files.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;

// Expected after the count line whenever the scan had errors, even if it also found a threat.
constexpr char kIncompleteSummary[] = "Scan incomplete: some files could not be fully scanned.\n";

/// A ZIP holding `inner` as its only member, stored.
std::string zip_of(const std::string& name, const std::string& inner) {
  return stored_zip({{name, inner}});
}

// One run of the program: files to lay out, arguments, and the exact output, error output and exit
// status expected. The status is 1 when a threat was found, even beside errors, 2 when there were
// only errors or no paths, and 0 otherwise.
struct ScanCase {
  const char* name;
  /// Lays files into the working folder.
  std::function<void(const fs::path& work)> setup;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

// googletest finds this by argument-dependent lookup and prints the case's name in failures,
// instead of a dump of the object's bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class CliScan : public ProgramTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(CliScan, PrintsBlocksSummaryAndStatus) {
  const ScanCase& c = GetParam();
  // Cases that need no files have a null setup, and calling an empty std::function would throw.
  if (c.setup) c.setup(work);
  const CapturedResult result = run(c.args);
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(result.err, c.err);
  EXPECT_EQ(result.status, c.status);
}

// In the first case "--quarantine", "-x" and the empty string all fail to count as paths, so the
// program stops with a message on the error output and prints nothing else.
const ScanCase kScanCases[] = {
    {"NoPaths",
     nullptr,
     {"--scan", "--quarantine", "-x", ""},
     "",
     "No paths supplied. Use --scan PATH... to scan files or folders.\n",
     2},
    {"CleanFile",
     [](const fs::path& w) { write_bytes(w / "clean.txt", "hello\n"); },
     {"--scan", "clean.txt"},
     "clean  clean.txt\n0 threat(s) found, 0 scan error(s).\n",
     "",
     0},
    {"EicarKeepsTheRelativePath",
     [](const fs::path& w) {
       // The folder must exist for "./sub/../sub" to resolve. The path is expected back exactly as
       // typed, not normalized.
       fs::create_directories(w / "sub");
       write_bytes(w / "sub" / "eicar.com", eicar());
     },
     {"--scan", "./sub/../sub/eicar.com"},
     std::string("MALWARE  ./sub/../sub/eicar.com") + kEicarLine +
         "1 threat(s) found, 0 scan error(s).\n",
     "",
     1},
    {"OptionsAndPathsInAnyOrder",
     [](const fs::path& w) {
       // a.txt stands before "--scan" and still counts as a path, while the unknown option and the
       // empty argument are passed over without an error.
       write_bytes(w / "a.txt", "a");
       write_bytes(w / "b.txt", "b");
     },
     {"a.txt", "--unknown", "--scan", "", "b.txt", "--browser"},
     "clean  a.txt\nclean  b.txt\n0 threat(s) found, 0 scan error(s).\n",
     "",
     0},
    {"MissingPathAndDevice",
     nullptr,
     {"--scan", "missing.txt", "/dev/null"},
     std::string("ERROR  missing.txt  Not a readable regular file\n"
                 "ERROR  /dev/null  Not a readable regular file\n"
                 "0 threat(s) found, 2 scan error(s).\n") +
         kIncompleteSummary,
     "",
     2},
    {"FolderIsWalkedInNameOrder",
     [](const fs::path& w) {
       // Files and folders are sorted together by name: a-clean.txt, b-eicar.com, then the
       // contents of deeper. Creation order differs, so output in that order would fail.
       fs::create_directories(w / "dir" / "deeper");
       write_bytes(w / "dir" / "b-eicar.com", eicar());
       write_bytes(w / "dir" / "a-clean.txt", "clean");
       write_bytes(w / "dir" / "deeper" / "c.txt", "clean");
     },
     {"--scan", "dir"},
     std::string("clean  dir/a-clean.txt\nMALWARE  dir/b-eicar.com") + kEicarLine +
         "clean  dir/deeper/c.txt\n1 threat(s) found, 0 scan error(s).\n",
     "",
     1},
    {"DeflatedEicarInZip",
     [](const fs::path& w) {
       // Both members are deflated, so the signature can be matched only after unpacking. The
       // clean member before it adds no line: the archive gets one block.
       ZipBuilder zip;
       zip.add("readme.txt", "nothing here", kDeflated).add("eicar.com", eicar(), kDeflated);
       write_bytes(w / "a.zip", zip.build());
     },
     {"--scan", "a.zip"},
     "MALWARE  a.zip  [Eicar-Test-Signature] Inside archive: eicar.com \xE2\x80\x94 Matched a "
     "built-in signature\n1 threat(s) found, 0 scan error(s).\n",
     "",
     1},
    {"BrokenZip",
     [](const fs::path& w) {
       // Four bytes of a ZIP local header signature, then 200 filler bytes: enough to be treated
       // as an archive, with nothing in it that can be read as one.
       write_bytes(w / "broken.zip", std::string("PK\x03\x04", 4) + std::string(200, 'x'));
     },
     {"--scan", "broken.zip"},
     std::string("ERROR  broken.zip  Archive scan incomplete: invalid or unsupported ZIP "
                 "archive\n0 threat(s) found, 1 scan error(s).\n") +
         kIncompleteSummary,
     "",
     2},
    {"EicarBesideAnArchiveNestedTooDeep",
     [](const fs::path& w) {
       // Built from the inside out. Once added below, the chain is a.zip, nest.zip, b.zip, c.zip,
       // d.zip and finally e.txt, deeper than the scan goes.
       const std::string nested =
           zip_of("b.zip", zip_of("c.zip", zip_of("d.zip", zip_of("e.txt", "deep"))));
       ZipBuilder zip;
       // The deep archive comes first, so reaching the limit must not end the scan before
       // eicar.com is checked. The result is one threat and one error for the same file, and the
       // threat decides the status.
       zip.add("nest.zip", nested).add("eicar.com", eicar(), kDeflated);
       write_bytes(w / "a.zip", zip.build());
     },
     {"--scan", "a.zip"},
     "MALWARE  a.zip  [Eicar-Test-Signature] Inside archive: eicar.com \xE2\x80\x94 Matched a "
     "built-in signature\n  Archive scan incomplete: some contents could not be checked.\n"
     "1 threat(s) found, 1 scan error(s).\n" +
         std::string(kIncompleteSummary),
     "",
     1},
    {"ArchiveMemberErrorNamesTheMember",
     [](const fs::path& w) {
       ZipBuilder zip;
       ZipMember member = zip_member("secret.doc", "text");
       // Only the flag is set; the content stays plain text. The flag alone must make the member
       // count as unchecked, and its name has to appear in the error.
       member.flags = kEncryptedFlag;
       zip.members.push_back(member);
       write_bytes(w / "locked.zip", zip.build());
     },
     {"--scan", "locked.zip"},
     std::string("ERROR  locked.zip  Archive scan incomplete: encrypted, corrupt, or unsupported "
                 "member: secret.doc\n0 threat(s) found, 1 scan error(s).\n") +
         kIncompleteSummary,
     "",
     2},
    {"ControlCharactersInNamesCannotForgeLines",
     [](const fs::path& w) {
       fs::create_directories(w / "dir");
       // Printed raw, the newline would end the line and leave "clean  fake.txt" looking like a
       // result of its own. It is expected as the four characters \x0a.
       write_bytes(w / "dir" / "evil\nclean  fake.txt", eicar());
       ZipBuilder zip;
       // ESC [2K erases a terminal line, CR returns to its start, and C2 9B is U+009B, a control
       // character that is valid UTF-8. Each byte of these controls is expected as an escape, so
       // the last one shows as \xc2\x9b.
       zip.add("x\x1b[2K\r\xc2\x9b.com", eicar(), kDeflated);
       write_bytes(w / "dir" / "z.zip", zip.build());
     },
     {"--scan", "dir"},
     std::string("MALWARE  dir/evil\\x0aclean  fake.txt") + kEicarLine +
         "MALWARE  dir/z.zip  [Eicar-Test-Signature] Inside archive: x\\x1b[2K\\x0d\\xc2\\x9b.com "
         "\xE2\x80\x94 Matched a built-in signature\n"
         "2 threat(s) found, 0 scan error(s).\n",
     "",
     1},
};

// The case name becomes the test's suffix, so it must be unique and made of letters and digits, or
// googletest rejects it.
INSTANTIATE_TEST_SUITE_P(Cases, CliScan, ::testing::ValuesIn(kScanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Mixes a threat named directly, a clean file, a missing one and a threat met in a folder, to show
// that only the two threats move and that an error between them doesn't stop the run.
TEST_F(ProgramTest, QuarantineMovesWhatItFindsAndOnlyThat) {
  write_bytes(work / "eicar.com", eicar());
  write_bytes(work / "clean.txt", "clean");
  // Found in a folder under a name that is shown escaped: the real name is
  // what goes into the quarantine.
  fs::create_directories(work / "dir");
  write_bytes(work / "dir" / "odd\nname.com", eicar());
  const CapturedResult result =
      run({"--scan", "--quarantine", "eicar.com", "clean.txt", "gone.txt", "dir"});
  EXPECT_EQ(result.out, std::string("MALWARE  eicar.com") + kEicarLine +
                            "  quarantined\n"
                            "clean  clean.txt\n"
                            "ERROR  gone.txt  Not a readable regular file\n"
                            "MALWARE  dir/odd\\x0aname.com" +
                            kEicarLine +
                            "  quarantined\n"
                            "2 threat(s) found, 1 scan error(s).\n" +
                            kIncompleteSummary);
  // Two threats outrank the one error.
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(fs::exists(work / "eicar.com"));
  EXPECT_FALSE(fs::exists(work / "dir" / "odd\nname.com"));
  EXPECT_TRUE(fs::exists(work / "clean.txt"));

  const nlohmann::json index = parse_json(read_file(data / "quarantine" / "index.json"));
  ASSERT_TRUE(index.is_array()) << read_file(data / "quarantine" / "index.json");
  ASSERT_EQ(index.size(), 2u);
  // The index is expected to hold absolute paths with links resolved, so the working folder is
  // resolved the same way before comparing.
  const std::string work_text = fs::canonical(work).string();
  EXPECT_EQ(index[0].value("original_path", ""), work_text + "/eicar.com");
  EXPECT_EQ(index[0].value("name", ""), "Eicar-Test-Signature");
  // The name here has a real newline, unlike the \x0a in the printed line: escaping is for display
  // only, and the index keeps what names the file on disk.
  EXPECT_EQ(index[1].value("original_path", ""), work_text + "/dir/odd\nname.com");
}

TEST_F(ProgramTest, QuarantineThatFailsSaysSoAndKeepsTheCounts) {
  // A read-only folder: the file can be scanned but not moved away (as nobody,
  // since root ignores the permission).
  fs::create_directories(work / "locked");
  write_bytes(work / "locked" / "eicar.com", eicar());
  // Ownership changes after the files are laid out and before the mode is set, so that the owner
  // bits below apply to the user the program runs as.
  ASSERT_TRUE(give_to_unprivileged(root.path()));
  // Read and execute let the user list the folder and open the file. Without write permission its
  // entry can't be removed, which is what moving it away needs.
  fs::permissions(work / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const CapturedResult result = run({"--scan", "--quarantine", "locked/eicar.com"}, true);
  EXPECT_EQ(result.out, std::string("MALWARE  locked/eicar.com") + kEicarLine +
                            "  (could not quarantine)\n1 threat(s) found, 0 scan error(s).\n");
  // The threat still counts and no scan error is added: the scan itself was complete, and only the
  // move failed.
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(fs::exists(work / "locked" / "eicar.com"));
}

TEST_F(ProgramTest, FolderWalkReportsWhatItCannotReadAndSkipsTheRest) {
  // Run as nobody: a folder without permission is refused only to a user
  // that lacks the permission.
  const fs::path dir = work / "dir";
  fs::create_directories(dir / "closed");
  fs::create_directories(dir / "inner");
  write_bytes(dir / "closed" / "hidden-eicar.com", eicar());
  write_bytes(dir / "inner" / "eicar.com", eicar());
  write_bytes(dir / "plain.txt", "plain");
  // This link leads back to dir, so a walk that followed it would go round in circles.
  fs::create_directory_symlink("..", dir / "inner" / "loop");
  // Following this one would report the same eicar.com a second time and make the count 2.
  fs::create_directory_symlink(dir / "inner", dir / "link-to-inner");
  fs::create_symlink("plain.txt", dir / "link-to-plain");
  fs::create_symlink("nowhere", dir / "dangling");
  // Opening a FIFO for reading normally blocks until a writer appears, so a walk that tried to
  // scan it could hang. Neither it nor the links may appear in the output, not even as errors.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_TRUE(give_to_unprivileged(root.path()));
  // Done last, after the file inside is written and the ownership has been handed over.
  fs::permissions(dir / "closed", fs::perms::none);

  // Links are not followed: they may lead anywhere, outside the folder too.
  const CapturedResult result = run({"--scan", "dir"}, true);
  EXPECT_EQ(result.out, std::string("ERROR  dir/closed  Couldn't read folder: Permission denied\n"
                                    "MALWARE  dir/inner/eicar.com") +
                            kEicarLine +
                            "clean  dir/plain.txt\n"
                            "1 threat(s) found, 1 scan error(s).\n" +
                            kIncompleteSummary);
  // The unreadable folder doesn't hide the find: a threat gives 1, while the same folder scanned
  // alone below gives 2.
  EXPECT_EQ(result.status, 1);

  // The folder named on the command line itself is no folder met on the way:
  // one the user may not read is an error, not a scan that found nothing.
  const CapturedResult closed = run({"--scan", "dir/closed"}, true);
  EXPECT_EQ(closed.out, std::string("ERROR  dir/closed  Couldn't read folder: Permission denied\n"
                                    "0 threat(s) found, 1 scan error(s).\n") +
                            kIncompleteSummary);
  EXPECT_EQ(closed.status, 2);
}

// No threat is reported although one lies in the locked folder. Status 2 with the incomplete line
// is what sets this result apart from a clean folder.
TEST_F(ProgramTest, LockedSubfolderIsAnErrorNotAClean) {
  // What the user could not read may hold anything: the folder is not clean.
  fs::create_directories(work / "Docs" / "locked");
  write_bytes(work / "Docs" / "report.txt", "quarterly figures");
  write_bytes(work / "Docs" / "locked" / "eicar.com", eicar());
  ASSERT_TRUE(give_to_unprivileged(root.path()));
  fs::permissions(work / "Docs" / "locked", fs::perms::none);

  const CapturedResult result = run({"--scan", "Docs"}, true);
  EXPECT_EQ(result.out, std::string("ERROR  Docs/locked  Couldn't read folder: Permission denied\n"
                                    "clean  Docs/report.txt\n"
                                    "0 threat(s) found, 1 scan error(s).\n") +
                            kIncompleteSummary);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 2);
}

TEST_F(ProgramTest, FolderWrittenRelativelyStaysOutOfTheQuarantine) {
  write_bytes(work / "eicar.com", eicar());
  // This first run fills the quarantine and takes eicar.com out of the working folder, so the
  // second run should find no threat unless it enters the quarantine.
  ASSERT_EQ(run({"--scan", "--quarantine", "eicar.com"}).status, 1);
  // With an empty quarantine the checks below would pass without proving anything.
  ASSERT_FALSE(fs::is_empty(data / "quarantine" / "files"));
  // ".." from the working folder holds the data folder: the walk meets the
  // quarantine as "../data/quarantine", which it must not enter all the same.
  const CapturedResult result = run({"--scan", ".."});
  // Shows that the walk did reach the data folder, so the missing quarantine lines mean it was
  // skipped, not that the walk ended early.
  EXPECT_NE(result.out.find("clean  ../data/settings.json\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("quarantine/"), std::string::npos) << result.out;
  // A skipped quarantine is no error either: a threat or an unread folder would make this 1 or 2.
  EXPECT_EQ(result.status, 0) << result.out;
}

}  // namespace
}  // namespace av::test
