// The program's run modes as users meet them: version and help, the signature
// update, the headless service and the browser fallback of the desktop mode.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "cli/program_fixture.hpp"
#include "foundation/files.hpp"
#include "support/feed_builder.hpp"
#include "support/zip_builder.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the program as a child process with chosen arguments and checks what it prints, its exit
// status and what it leaves in the data folder. One-shot modes go through run, which gives back
// the captured output and status. The service and browser modes stay up, so their tests hold a
// CapturedProcess, wait for a known piece of output before they act, and end it with a signal or
// the quit route. What shapes a run, such as the settings, the update server's origin and the data
// folder, has to be in place before the program starts.
constexpr char kHelp[] =
    "Corvelane Antivirus 1.0.7\n"
    "\n"
    "  corvelane-antivirus                 open the app\n"
    "  corvelane-antivirus --browser       open the app in your web browser\n"
    "  corvelane-antivirus --scan PATH...  scan files or folders (CLI)\n"
    "      --quarantine     move anything found into quarantine\n"
    "  corvelane-antivirus --service       run real-time protection headless\n"
    "                                      (Linux: run as root to block, not just detect)\n"
    "  corvelane-antivirus --update        download the latest signatures\n"
    "  corvelane-antivirus --version\n"
    "\n"
    "Scan exit codes: 0 = no threats or errors, 1 = threats found,\n"
    "                 2 = scan errors with no threats (or no paths supplied).\n";

// One command line and the exact text it must print on standard output.
struct EarlyCase {
  std::vector<std::string> args;
  std::string out;
};

TEST_F(ProgramTest, VersionAndHelpActWhenReachedWithoutTheApplication) {
  // The order of the arguments decides: of --version and help, the one that comes first acts, so
  // "--version --scan a --help" prints the version and "-h --version" the help. An empty argument
  // or an unknown one such as -z ahead of --help does not stop it.
  const EarlyCase cases[] = {
      {{"--version"}, "1.0.7\n"},
      {{"--scan", "a", "--version"}, "1.0.7\n"},
      {{"--version", "--scan", "a", "--help"}, "1.0.7\n"},
      {{"--update", "", "-z", "--help"}, kHelp},
      {{"-h", "--version"}, kHelp},
      {{"--service", "--browser", "-h"}, kHelp},
  };
  // A data folder that the program would create on first use.
  data_dir_env = root / "never-made";
  for (const EarlyCase& c : cases) {
    const CapturedResult result = run(c.args, true);
    EXPECT_EQ(result.out, c.out) << c.args.front();
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
  // Checked once after the loop, which is enough: a folder made by one of the runs would still be
  // there.
  EXPECT_FALSE(fs::exists(data_dir_env));
}

class ProgramUpdate : public ProgramTest {
 protected:
  /// A valid feed naming the bytes "known bad\n" as "Test.Known".
  static std::string feed_for_known_bad() {
    // The newline belongs to the content, so a test file must hold exactly these ten bytes to be
    // detected under this name.
    return feed_naming("known bad\n", "Test.Known", 1700000000);
  }
};

TEST_F(ProgramUpdate, FailuresSayWhyAndChangeNothing) {
  // With no routes this server answers the feed's path with 404. The junk server answers 200,
  // which gets past the HTTP check and fails on the content instead.
  LoopbackHttpServer server_404({});
  LoopbackHttpServer server_junk({{"/antivirus/signatures.avsg", {200, "not a feed", "", false}}});
  // Each origin is a string of its own, so the first case keeps the fixture's initial server value
  // although the loop overwrites that member. Nothing answers there, which the program reports as
  // HTTP 0.
  const struct {
    std::string origin;
    std::string out;
  } cases[] = {
      {server, "Couldn't download updates (HTTP 0).\n"},
      {server_404.url(""), "Couldn't download updates (HTTP 404).\n"},
      {server_junk.url(""), "The downloaded update was invalid.\n"},
  };
  for (const auto& c : cases) {
    server = c.origin;
    const CapturedResult result = run({"--update"});
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.status, 1);
    EXPECT_FALSE(fs::exists(data / "signatures.avsg"));
    // The .new name is checked as well, so a rejected download may not be left beside the real
    // name either.
    EXPECT_FALSE(fs::exists(data / "signatures.avsg.new"));
  }
}

TEST_F(ProgramUpdate, ValidFeedIsInstalledAndUsedByTheNextScan) {
  const std::string feed = feed_for_known_bad();
  LoopbackHttpServer feed_server({{"/antivirus/signatures.avsg", {200, feed, "", false}}});
  server = feed_server.url("");
  const CapturedResult update = run({"--update"}, true);
  EXPECT_EQ(update.out, "Signatures updated.\n");
  EXPECT_EQ(update.status, 0);
  // The feed is stored byte for byte as it was served.
  EXPECT_EQ(read_file(data / "signatures.avsg"), feed);

  write_bytes(work / "bad.bin", "known bad\n");
  const CapturedResult scan = run({"--scan", "bad.bin"}, true);
  // The path is printed as it was given on the command line, relative, and the name in brackets
  // comes from the installed feed.
  EXPECT_EQ(scan.out,
            "MALWARE  bad.bin  [Test.Known] Known malware (signature database)\n"
            "1 threat(s) found, 0 scan error(s).\n");
  EXPECT_EQ(scan.status, 1);
}

TEST_F(ProgramUpdate, UpdateWinsOverScan) {
  write_bytes(work / "eicar.com", eicar());
  const CapturedResult result = run({"--scan", "eicar.com", "--update", "--service"});
  // The output is what tells the modes apart here: a scan that finds eicar.com would also exit
  // with 1.
  EXPECT_EQ(result.out, "Couldn't download updates (HTTP 0).\n");
  EXPECT_EQ(result.status, 1);
}

TEST_F(ProgramTest, ScanWinsOverServiceAndQuarantineNeedsScan) {
  write_bytes(work / "eicar.com", eicar());
  const CapturedResult result = run({"--service", "--scan", "eicar.com"});
  EXPECT_EQ(result.status, 1);
  // A search backwards from position 0 can match at the very start alone, so this means "begins
  // with".
  EXPECT_EQ(result.out.rfind("MALWARE  eicar.com", 0), 0u) << result.out;
  // One-shot runs take no part in real-time ownership.
  EXPECT_FALSE(fs::exists(data / "rt_status.json"));
  EXPECT_FALSE(fs::exists(data / "realtime.lock"));
}

/// Reads the data folder's status file once it exists (bounded wait).
nlohmann::json wait_for_status_file(const fs::path& file) {
  // At most 200 tries 25 ms apart, about 5 s. Anything that does not parse to an object counts as
  // not written yet.
  for (int i = 0; i < 200; ++i) {
    const nlohmann::json status = parse_json(read_file(file));
    if (status.is_object()) return status;
    std::this_thread::sleep_for(25ms);
  }
  // This becomes a JSON null, which callers can tell from a real status with is_object.
  return nullptr;
}

TEST_F(ProgramTest, ServicePrintsItsModeAndEndsOnSigterm) {
  const struct {
    bool realtime;
    std::string line;
  } cases[] = {
      {true, "Corvelane Antivirus protection service running (watch).\n"},
      {false, "Corvelane Antivirus protection service running (off).\n"},
  };
  for (const auto& c : cases) {
    write_settings({{"ai_enabled", false}, {"realtime", c.realtime}});
    // Both modes are asked for, and the service is the one that must run.
    CapturedProcess service(program_run({"--browser", "--service"}, true));
    // The line arrives through a pipe while the service still runs.
    ASSERT_TRUE(service.wait_for_output("\n", 10s)) << service.err();
    EXPECT_EQ(service.out(), c.line);
    const nlohmann::json status = wait_for_status_file(data / "rt_status.json");
    EXPECT_EQ(json_string(status, "mode", ""), c.realtime ? "watch" : "off") << status;
    EXPECT_EQ(json_bool(status, "background", false), true);
    // The process id ties the status to this very process.
    EXPECT_EQ(json_int(status, "pid", 0), service.pid());
    service.send_signal(SIGTERM);
    EXPECT_EQ(service.wait(10s), 0) << service.err();
    // Compared again after the end: shutting down adds nothing to standard output.
    EXPECT_EQ(service.out(), c.line);
    // Without this the next pass could read the "watch" status left by the first one before its
    // own service has written "off".
    fs::remove(data / "rt_status.json");
  }
}

TEST_F(ProgramTest, SecondServiceWaitsForTheFirst) {
  write_settings({{"ai_enabled", false}, {"realtime", true}});
  CapturedProcess first(program_run({"--service"}, true));
  ASSERT_TRUE(first.wait_for_output("\n", 10s)) << first.err();
  // The second service starts once the first has published its status, so it is clear which of the
  // two has to wait.
  ASSERT_TRUE(wait_for_status_file(data / "rt_status.json").is_object());

  CapturedProcess second(program_run({"--service"}, true));
  ASSERT_TRUE(second.wait_for_output("\n", 10s)) << second.err();
  EXPECT_EQ(second.out(),
            "Corvelane Antivirus protection service running (watch, waiting for the app to hand "
            "over).\n");
  // The waiting service is signalled first, so it is asked to end while the other still runs.
  // Using a different signal for each shows that both lead to exit status 0.
  second.send_signal(SIGINT);
  first.send_signal(SIGTERM);
  EXPECT_EQ(second.wait(10s), 0);
  EXPECT_EQ(first.wait(10s), 0);
}

/// The desktop mode in the browser, with a stub desktop opener that records
/// its arguments.
class BrowserMode : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    write_settings({{"ai_enabled", false}, {"realtime", false}, {"auto_update", false}});
    // The stub writes its arguments to a temporary name and then renames it within the same
    // folder, so opened() cannot see a half-written record.
    write_stub("xdg-open", "printf '%s\\n' \"$@\" > \"" + (root / "opened.tmp").string() +
                               "\"\nmv \"" + (root / "opened.tmp").string() + "\" \"" +
                               (root / "opened").string() + "\"\n");
  }

  /// Starts the program and reads the port and token from its two lines.
  void start(CapturedProcess& program) {
    // A failed ASSERT leaves this helper but not the test that called it, which is why callers
    // check HasFatalFailure right after start.
    ASSERT_TRUE(program.wait_for_output("Press Ctrl+C to quit.\n", 10s)) << program.err();
    const std::optional<PrintedAddress> printed = printed_address(program.out());
    ASSERT_TRUE(printed) << program.out();
    address = printed->address;
    port = printed->port;
    token = printed->token;
  }

  /// The opener's arguments, one a line, once it has run (bounded wait).
  std::string opened() {
    // Up to 400 waits of 25 ms, about 10 s.
    for (int i = 0; i < 400 && !fs::exists(root / "opened"); ++i) std::this_thread::sleep_for(25ms);
    return read_file(root / "opened");
  }

  // These three are filled in by start and hold for the run started last; a second start in the
  // same test replaces them.
  std::string address;
  int port = 0;
  std::string token;
};

TEST_F(BrowserMode, OpensAPrivateRedirectAndEndsOnSigint) {
  CapturedProcess program(program_run({"--browser"}, true));
  start(program);
  if (HasFatalFailure()) return;

  // The opener gets a private file, never the address with its token.
  const std::string opened_line = opened();
  ASSERT_FALSE(opened_line.empty());
  EXPECT_EQ(opened_line.find(token), std::string::npos);
  // Drops the newline that the stub puts after its argument, leaving the bare path.
  const fs::path page = opened_line.substr(0, opened_line.size() - 1);
  EXPECT_EQ(page.parent_path(), data / "browser");
  struct stat info;
  ASSERT_EQ(::stat(page.c_str(), &info), 0);
  // The mask removes the file type bits: a regular file's 0100600 becomes 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(page.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The closing quote is part of the search, so the address must end there and not merely be the
  // start of a longer one.
  EXPECT_NE(read_file(page).find("url=" + address + "\""), std::string::npos);

  httplib::Client client("127.0.0.1", port);
  const auto state = client.Get("/api/state", {{"X-AV-Token", token}});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(json_string(parse_json(state->body), "version", ""), "1.0.7");

  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait(10s), 0) << program.err();
  // The page holds the token, so it must be gone once the program has ended.
  EXPECT_FALSE(fs::exists(page));
  EXPECT_EQ(program.err(), "");
}

// A settings change that cannot be saved would be lost at the next start, so
// it is refused with the reason, and what is in force stays what is on disk.
TEST_F(BrowserMode, ChangesThatCannotBeSavedAreRefusedAndTheFileStaysInForce) {
  // Replaces the settings from SetUp so that the schedule is written out and has a known value to
  // compare with.
  write_settings({{"ai_enabled", false},
                  {"realtime", false},
                  {"auto_update", false},
                  {"schedule", "off"}});
  const std::string saved = read_file(data / "settings.json");
  // Captures this, so port and token are read at each call and the same lambda works for the
  // second run. Without a reply it returns an empty string, which does not match "off".
  const auto schedule_shown = [this] {
    httplib::Client client("127.0.0.1", port);
    const auto state = client.Get("/api/state", {{"X-AV-Token", token}});
    EXPECT_TRUE(state && state->status == 200);
    return state ? json_string(parse_json(state->body)["settings"], "schedule", "") : "";
  };
  {
    CapturedProcess program(program_run({"--browser"}, true));
    start(program);
    if (HasFatalFailure()) return;
    // Done after the start, because the program puts its browser page under this folder. Without
    // the owner's write permission no file can be created or renamed in it, while the existing
    // ones stay readable. Root would not be held back by this mode.
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);

    httplib::Client client("127.0.0.1", port);
    const std::string refusal = json_text(
        {{"error", "The settings were not changed: they could not be saved to " +
                       (data / "settings.json").string() + " (Permission denied)."}});
    const auto settings =
        client.Post("/api/settings", {{"X-AV-Token", token}}, R"({"schedule":"daily"})",
                    "application/json");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->status, 400);
    EXPECT_EQ(settings->body, refusal);
    // The second route that changes settings must refuse with the same body as the first.
    const auto protection = client.Post("/api/protection", {{"X-AV-Token", token}},
                                        R"({"realtime":true})", "application/json");
    ASSERT_TRUE(protection);
    EXPECT_EQ(protection->status, 400);
    EXPECT_EQ(protection->body, refusal);
    // Asked while the program still runs: the refused "daily" must not linger in memory.
    EXPECT_EQ(schedule_shown(), "off");

    program.send_signal(SIGINT);
    EXPECT_EQ(program.wait(10s), 0) << program.err();
  }
  // Compared as bytes, so even a rewrite with equal values but other formatting would show.
  EXPECT_EQ(read_file(data / "settings.json"), saved);

  // The next run shows what is on disk.
  fs::permissions(data, fs::perms::owner_all);
  CapturedProcess program(program_run({"--browser"}, true));
  start(program);
  if (HasFatalFailure()) return;
  EXPECT_EQ(schedule_shown(), "off");
  program.send_signal(SIGINT);
  EXPECT_EQ(program.wait(10s), 0) << program.err();
}

TEST_F(BrowserMode, NoArgumentsServesThePageWhereNoWindowCanBeShown) {
  // No display in the environment: the page goes to the browser all the same.
  CapturedProcess program(program_run({}, true));
  start(program);
  if (HasFatalFailure()) return;
  EXPECT_NE(opened().find("/browser/open-"), std::string::npos);
  program.send_signal(SIGTERM);
  EXPECT_EQ(program.wait(10s), 0) << program.err();
  // The folder itself stays, since is_empty throws for a missing path; the page in it is gone.
  EXPECT_TRUE(fs::is_empty(data / "browser"));
}

TEST_F(BrowserMode, QuitDuringAStalledUpdateEndsTheProgramPromptly) {
  HttpReply stalled;
  stalled.stall = true;
  LoopbackHttpServer updates({{"/antivirus/signatures.avsg", stalled}});
  server = updates.url("");
  CapturedProcess program(program_run({"--browser"}, true));
  start(program);
  if (HasFatalFailure()) return;

  // Written by the thread and read after join, so it needs no lock. It stays 0 if no reply comes.
  int update_status = 0;
  std::thread update([&] {
    httplib::Client client("127.0.0.1", port);
    // Longer than the 15 s allowed for the quit, so this client does not give up first and end the
    // request itself.
    client.set_read_timeout(std::chrono::seconds(120));
    if (const auto reply = client.Post("/api/update?t=" + token)) update_status = reply->status;
  });
  // Waits up to about 10 s for the program's request to reach the feed server, so that the quit
  // arrives in the middle of the download.
  for (int i = 0; i < 400 && updates.requests().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(updates.requests().empty()) << program.err();

  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Post("/api/quit?t=" + token));
  // The download's limit is ten minutes; the quit must not wait for it.
  EXPECT_EQ(program.wait(15s), 0) << program.err();
  update.join();
  // The pending request still gets an answer, a failure, before the program is gone.
  EXPECT_EQ(update_status, 400);
}

TEST_F(BrowserMode, QuitRouteEndsTheProgram) {
  CapturedProcess program(program_run({"--browser"}, true));
  start(program);
  if (HasFatalFailure()) return;
  httplib::Client client("127.0.0.1", port);
  const auto refused = client.Post("/api/quit");
  ASSERT_TRUE(refused);
  // A quit without the token is refused, and the next request shows that the program still runs.
  EXPECT_EQ(refused->status, 403);
  const auto quit = client.Post("/api/quit?t=" + token);
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->body, R"({"ok":true})");
  EXPECT_EQ(program.wait(10s), 0) << program.err();
}

}  // namespace
}  // namespace av::test
