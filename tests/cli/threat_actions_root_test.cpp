// The page's threat actions in the program run by root, against a local user
// (uid 65534) who swaps what a found path leads to between the scan and the
// click: only the files that were found are ever deleted or quarantined.
// Runs as root in a mount namespace of its own (the test launcher's), with
// fresh tmpfs mounts on /var/tmp (the user's folder) and, for the program,
// on /run.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <httplib.h>

#include "cli/root_program_fixture.hpp"
#include "foundation/files.hpp"
#include "support/feed_builder.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kRootData[] = "root data\n";
constexpr char kOtherFile[] = "another file of the user\n";
constexpr char kNotTheFoundFile[] =
    R"({"error":"The file is no longer the one that was found, so nothing was done. Scan again.","ok":false})";
constexpr char kNoThreatAtPath[] =
    R"({"error":"No threat is found at this path now, so nothing was done.","ok":false})";
constexpr char kDeleted[] = R"({"error":"","ok":true})";

class RootThreatActions : public RootProgramTest {
 protected:
  void SetUp() override {
    RootProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    write_settings({{"ai_enabled", false}, {"realtime", false}, {"auto_update", false}});
    write_stub("xdg-open", "exit 0\n");

    // The user's folder: detected files in c, d, q and s.
    for (const char* sub : {"c", "d", "q", "s"}) fs::create_directories(user / sub);
    for (const char* file : {"c/ctl.com", "d/victim.com", "q/victim.com", "s/a.com", "s/b.com"}) {
      write_bytes(user / file, eicar());
    }
    ASSERT_TRUE(give_to_unprivileged(user));
    // Root's folders, of mode 0700, each with a root-only victim.com.
    for (const fs::path& secret : {secret_d, secret_q}) {
      fs::create_directories(secret);
      write_bytes(secret / "victim.com", kRootData);
      fs::permissions(secret / "victim.com", fs::perms::owner_read | fs::perms::owner_write);
      fs::permissions(secret, fs::perms::owner_all);
    }
  }

  /// Starts root's program in the browser mode; false when it did not come up.
  bool start_program() {
    program_process = std::make_unique<CapturedProcess>(program_run({"--browser"}));
    if (!program_process->wait_for_output("Press Ctrl+C to quit.\n", 10s)) return false;
    const std::optional<PrintedAddress> printed = printed_address(program_process->out());
    if (!printed) return false;
    client = std::make_unique<httplib::Client>("127.0.0.1", printed->port);
    client->set_read_timeout(30s);
    token = printed->token;
    return true;
  }

  /// The body of the API's answer to a POST of `body` to `route`.
  std::string post(const std::string& route, const nlohmann::json& body) {
    const auto reply =
        client->Post(route, {{"X-AV-Token", token}}, json_text(body), "application/json");
    if (!reply) return "no reply";
    EXPECT_EQ(reply->status, 200) << route << " " << reply->body;
    return reply->body;
  }
  nlohmann::json get(const std::string& route) {
    const auto reply = client->Get(route, {{"X-AV-Token", token}});
    if (!reply) return nullptr;
    return parse_json(reply->body);
  }
  /// Runs a custom scan of `folder`; the finished job's status.
  nlohmann::json scan(const fs::path& folder) {
    post("/api/scan", {{"type", "custom"}, {"paths", {folder.string()}}});
    return finished_scan();
  }
  nlohmann::json finished_scan() {
    nlohmann::json status;
    for (int i = 0; i < 500; ++i) {
      status = get("/api/scan");
      if (json_string(status, "state", "scanning") != "scanning") return status;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the scan did not end: " << status;
    return status;
  }
  /// What the page sends for `action` on the found file `file` of the user.
  std::string act(const std::string& action, const std::string& file) {
    return post("/api/threat", {{"action", action}, {"path", (user / file).string()}});
  }
  /// Deletes the user's found file `deleted` and quarantines `quarantined`
  /// while `owner` keeps changing them, then ends it: both are acted on, and
  /// the quarantine holds the second alone. Its item; null when it does not.
  nlohmann::json act_on_both_while(CapturedProcess& owner, const std::string& deleted,
                                   const std::string& quarantined) {
    EXPECT_EQ(act("delete", deleted), kDeleted);
    const nlohmann::json reply = parse_json(act("quarantine", quarantined));
    EXPECT_EQ(reply["ok"], true) << reply;
    owner.kill();
    EXPECT_FALSE(fs::exists(fs::symlink_status(user / deleted)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(user / quarantined)));
    const nlohmann::json items = get("/api/quarantine");
    EXPECT_EQ(items.size(), 1u) << items;
    if (items.size() != 1) return nullptr;
    EXPECT_EQ(items[0]["original_path"], (user / quarantined).string());
    return items[0];
  }
  /// Delete on d/victim.com and s/a.com and Quarantine on q/victim.com and
  /// s/b.com, after the user changed what they lead to, each answer `reply`.
  void expect_changed_rows_refused(const std::string& reply) {
    EXPECT_EQ(act("delete", "d/victim.com"), reply);
    EXPECT_EQ(act("quarantine", "q/victim.com"), reply);
    EXPECT_EQ(act("delete", "s/a.com"), reply);
    EXPECT_EQ(act("quarantine", "s/b.com"), reply);
  }
  /// What root's folders hold, and the quarantine: untouched.
  void expect_root_files_untouched() {
    EXPECT_EQ(read_file(secret_d / "victim.com"), kRootData);
    EXPECT_EQ(read_file(secret_q / "victim.com"), kRootData);
    EXPECT_EQ(get("/api/quarantine"), nlohmann::json::array());
  }
  /// The user puts links to root's folders where d and q were.
  void swap_folders_for_links() {
    as_user(user, swap_for_link("d", secret_d) + " && " + swap_for_link("q", secret_q));
  }

  void TearDown() override {
    if (program_process && !program_process->ended()) {
      post("/api/quit", nlohmann::json::object());
      EXPECT_EQ(program_process->wait(10s), 0) << program_process->err();
    }
    client.reset();
    program_process.reset();
    RootProgramTest::TearDown();
  }

  const fs::path user = "/var/tmp/h";
  const fs::path secret_d = root / "secret-d";
  const fs::path secret_q = root / "secret-q";
  std::unique_ptr<CapturedProcess> program_process;
  std::unique_ptr<httplib::Client> client;
  std::string token;
};

TEST_F(RootThreatActions, OnlyTheFilesThatWereFoundAreTouched) {
  ASSERT_TRUE(start_program()) << program_process->err();
  ASSERT_EQ(scan(user)["found"].size(), 5u);

  // The user puts links to root's folders where d and q were, and other files
  // of theirs in the place of the two found in s.
  ASSERT_NO_FATAL_FAILURE(swap_folders_for_links());
  ASSERT_NO_FATAL_FAILURE(as_user(user, std::string("for f in a b; do printf '") + kOtherFile +
                                            "' > s/$f.new && mv s/$f.new s/$f.com; done"));

  expect_changed_rows_refused(kNotTheFoundFile);
  // The file in the folder the user left alone is the found one.
  EXPECT_EQ(act("delete", "c/ctl.com"), kDeleted);

  expect_root_files_untouched();
  EXPECT_EQ(read_file(user / "s" / "a.com"), kOtherFile);
  EXPECT_EQ(read_file(user / "s" / "b.com"), kOtherFile);
  EXPECT_EQ(read_file(user / "d.away" / "victim.com"), eicar());
  EXPECT_EQ(read_file(user / "q.away" / "victim.com"), eicar());
  EXPECT_FALSE(fs::exists(fs::symlink_status(user / "c" / "ctl.com")));
  // The documents the page reads are as before: ten keys a threat.
  const nlohmann::json found = get("/api/scan")["found"];
  ASSERT_EQ(found.size(), 5u);
  for (const nlohmann::json& threat : found) EXPECT_EQ(threat.size(), 10u) << threat;
}

// The page still shows a scan's rows after a later scan (of another folder,
// as a scheduled one) emptied the found list: a row's path is scanned again,
// and only a threat there now is touched.
TEST_F(RootThreatActions, StaleRowsTouchOnlyWhatIsAThreatNow) {
  ASSERT_TRUE(start_program()) << program_process->err();
  ASSERT_EQ(scan(user)["found"].size(), 5u);
  const fs::path elsewhere = "/var/tmp/elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_EQ(scan(elsewhere)["found"].size(), 0u);

  ASSERT_NO_FATAL_FAILURE(swap_folders_for_links());
  ASSERT_NO_FATAL_FAILURE(
      as_user(user, std::string("printf '") + kOtherFile +
                        "' > s/a.new && mv s/a.new s/a.com && ln -sf ../c/ctl.com s/b.com"));

  // s/b.com is a link: even to a threat, it is no file to act on.
  expect_changed_rows_refused(kNoThreatAtPath);

  expect_root_files_untouched();
  EXPECT_EQ(read_file(user / "s" / "a.com"), kOtherFile);
  EXPECT_TRUE(fs::is_symlink(user / "s" / "b.com"));
  // What is a threat now is acted on.
  EXPECT_EQ(act("delete", "c/ctl.com"), kDeleted);
  EXPECT_FALSE(fs::exists(fs::symlink_status(user / "c" / "ctl.com")));
  const nlohmann::json quarantined =
      parse_json(post("/api/threat", {{"path", (user / "d.away" / "victim.com").string()}}));
  EXPECT_EQ(quarantined["ok"], true) << quarantined;
  EXPECT_EQ(get("/api/quarantine").size(), 1u);
}

// The user changes the mode of the found files without end, which changes no
// byte of them: they are still the files that were found.
TEST_F(RootThreatActions, FoundFilesWhoseModeKeepsChangingAreActedOn) {
  ASSERT_TRUE(start_program()) << program_process->err();
  ASSERT_EQ(scan(user)["found"].size(), 5u);
  CapturedProcess chmods(user_script(
      user,
      "while :; do chmod 600 d/victim.com q/victim.com; chmod 644 d/victim.com q/victim.com; "
      "done 2>/dev/null"));
  std::this_thread::sleep_for(200ms);

  act_on_both_while(chmods, "d/victim.com", "q/victim.com");
}

// The user sets the times of two found files again and again, ever later,
// which changes no byte: they are still the files that were found. The files
// are large, so that the times move while root's program reads them.
TEST_F(RootThreatActions, FoundFilesWhoseTimesKeepMovingAreActedOn) {
  const std::string content(8 << 20, 'x');
  write_bytes(data / "signatures.avsg", feed_naming(content, "Test.Large"));
  fs::create_directories(user / "t");
  for (const char* file : {"t/del.bin", "t/quar.bin"}) write_bytes(user / file, content);
  ASSERT_TRUE(give_to_unprivileged(user));
  ASSERT_TRUE(start_program()) << program_process->err();
  ASSERT_EQ(scan(user / "t")["found"].size(), 2u);
  ProcessOptions touches = user_script(user, "");
  // Debian's python3: the one first on root's PATH may be out of the user's reach.
  touches.argv = {"/usr/bin/python3", "-c",
                  "import os, sys, time\n"
                  "t = int(time.time()) + 1\n"
                  "for path in sys.argv[1:]: os.utime(path, (t, t))\n"
                  "print('moving', flush=True)\n"
                  "while True:\n"
                  "    t += 1\n"
                  "    for path in sys.argv[1:]:\n"
                  "        try: os.utime(path, (t, t))\n"
                  "        except OSError: pass\n",
                  "t/del.bin", "t/quar.bin"};
  CapturedProcess owner(touches);
  ASSERT_TRUE(owner.wait_for_output("moving\n", 10s)) << owner.err();

  nlohmann::json item = act_on_both_while(owner, "t/del.bin", "t/quar.bin");
  EXPECT_EQ(item["size"], content.size());
}

}  // namespace
}  // namespace av::test
