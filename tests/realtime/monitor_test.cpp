// The monitor as other processes meet it: the real-time probe runs the service
// in a child process (as an unprivileged user for inotify; as root inside a
// private mount namespace for fanotify, marking only the tmpfs it mounts on
// /tmp) and reports what it saw. Run as root, every probe that writes
// detectable files does so in a private mount namespace with a fresh tmpfs on
// /tmp, so that no real-time service on the machine sees its files.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/process.hpp"
#include "realtime/probe_runs.hpp"
#include "support/captured_process.hpp"
#include "support/probe_folder.hpp"

namespace av {
namespace {

using test::ProbeRun;
using test::run_with_timeout;

/// The folder that stands for "{tmp}" in a probe run with a private /tmp.
constexpr char kPrivateUserFolder[] = "/tmp/u";

/// `text` with every "{tmp}" replaced by `folder`.
std::string expand_tmp(std::string text, const std::string& folder) {
  for (size_t at = text.find("{tmp}"); at != std::string::npos; at = text.find("{tmp}", at + folder.size())) {
    text.replace(at, 5, folder);
  }
  return text;
}

/// Runs a probe script as the unprivileged user with its data and home
/// folders in "{tmp}". Not root: in `folder` (a copy of the probe in a folder
/// that any user may write). As root: in a private mount namespace whose /tmp
/// is a fresh tmpfs, where the probe mounts it and then becomes the user.
ProbeRun run_as_user(const test::ProbeFolder& folder, const std::vector<std::string>& script) {
  if (::geteuid() != 0) {
    std::vector<std::string> argv = {"env", "-i", folder.expand("AV_DATA_DIR={tmp}/data"),
                                     folder.expand("HOME={tmp}/home"), folder.probe().string()};
    for (const auto& command : script) argv.push_back(folder.expand(command));
    return run_with_timeout(argv);
  }
  const std::string tmp = kPrivateUserFolder;
  std::vector<std::string> argv = {"unshare", "-m", "--propagation", "private", "env", "-i",
                                   "AV_DATA_DIR=" + tmp + "/data", "HOME=" + tmp + "/home", folder.probe().string(),
                                   "privatetmp", "user", "mkdir " + tmp};
  for (const auto& command : script) argv.push_back(expand_tmp(command, tmp));
  return run_with_timeout(argv);
}

struct ScriptCase {
  const char* name;
  std::vector<std::string> script;
  std::vector<std::string> expected;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class InotifyMonitor : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(InotifyMonitor, SeesWhatAnUnprivilegedUserWrites) {
  const ScriptCase& c = GetParam();
  test::ProbeFolder folder(AV_REALTIME_PROBE);
  const ProbeRun run = run_as_user(folder, c.script);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.lines, c.expected);
}

const char kQuarantined[] = "event blocked=0 quarantined=1 verdict=1";

INSTANTIATE_TEST_SUITE_P(
    Scripts, InotifyMonitor,
    ::testing::Values(
        ScriptCase{"WrittenIntoAWatchedFolder",
                   {"mkdir {tmp}/w", "watch {tmp}/w", "start", "write {tmp}/w/eicar.com eicar",
                    "wait {tmp}/w/eicar.com 8", "exists {tmp}/w/eicar.com"},
                   {"mode watch", kQuarantined, "exists no"}},
        ScriptCase{"WrittenIntoAFolderCreatedAfterStart",
                   {"mkdir {tmp}/w", "watch {tmp}/w", "start", "mkdir {tmp}/w/new/deeper",
                    "write {tmp}/w/new/deeper/e eicar", "wait {tmp}/w/new/deeper/e 8", "sleep 100",
                    "write {tmp}/w/new/later eicar", "wait {tmp}/w/new/later 8"},
                   {"mode watch", kQuarantined, kQuarantined}},
        ScriptCase{"InAFolderMovedInAfterStart",
                   {"mkdir {tmp}/w {tmp}/outside/tree/sub", "write {tmp}/outside/tree/sub/e eicar", "watch {tmp}/w",
                    "start", "move {tmp}/outside/tree {tmp}/w/tree", "wait {tmp}/w/tree/sub/e 8", "sleep 100",
                    "write {tmp}/w/tree/sub/later eicar", "wait {tmp}/w/tree/sub/later 8"},
                   {"mode watch", kQuarantined, kQuarantined}},
        // A restore links the file into place without writing it there: the
        // service must not take it straight back.
        ScriptCase{"RestoredFileStays",
                   {"mkdir {tmp}/w", "watch {tmp}/w", "start", "write {tmp}/w/e eicar", "wait {tmp}/w/e 8",
                    "restore {tmp}/w/e", "count {tmp}/w/e 2 2.5", "exists {tmp}/w/e"},
                   {"mode watch", kQuarantined, "restored", "events 1", "exists yes"}},
        ScriptCase{"FileMovedIn",
                   {"mkdir {tmp}/w {tmp}/outside", "write {tmp}/outside/e eicar", "watch {tmp}/w", "start",
                    "move {tmp}/outside/e {tmp}/w/e", "wait {tmp}/w/e 8"},
                   {"mode watch", kQuarantined}},
        ScriptCase{"SkippedFoldersStayUnwatched",
                   {"mkdir {tmp}/w/.git {tmp}/w/node_modules/pkg {tmp}/w/.cache {tmp}/w/src/.git", "watch {tmp}/w",
                    "start", "write {tmp}/w/.git/e eicar", "write {tmp}/w/node_modules/pkg/e eicar",
                    "write {tmp}/w/.cache/e eicar", "write {tmp}/w/src/.git/e eicar", "write {tmp}/w/src/seen eicar",
                    "wait {tmp}/w/src/seen 8", "wait {tmp}/w/.git/e 0.3", "wait {tmp}/w/node_modules/pkg/e 0",
                    "wait {tmp}/w/.cache/e 0", "wait {tmp}/w/src/.git/e 0", "exists {tmp}/w/.git/e"},
                   {"mode watch", kQuarantined, "no event", "no event", "no event", "no event", "exists yes"}},
        ScriptCase{"WatchedFolderAddedWhileRunning",
                   {"mkdir {tmp}/a {tmp}/b/sub", "watch {tmp}/a", "start", "watch {tmp}/a {tmp}/b",
                    "write {tmp}/b/sub/e eicar", "wait {tmp}/b/sub/e 8", "write {tmp}/a/e eicar", "wait {tmp}/a/e 8"},
                   {"mode watch", kQuarantined, kQuarantined}},
        ScriptCase{"WatchedFolderRemovedWhileRunning",
                   {"mkdir {tmp}/a {tmp}/b", "watch {tmp}/a {tmp}/b", "start", "watch {tmp}/a",
                    "write {tmp}/b/e eicar", "write {tmp}/a/e eicar", "wait {tmp}/a/e 8", "wait {tmp}/b/e 0.3"},
                   {"mode watch", kQuarantined, "no event"}},
        // A watch folder that is a link is watched as the folder it points
        // at, under that folder's own name.
        ScriptCase{"WatchFolderThatIsALink",
                   {"mkdir {tmp}/real", "symlink {tmp}/real {tmp}/link", "watch {tmp}/link", "start",
                    "write {tmp}/real/e eicar", "wait {tmp}/real/e 8", "exists {tmp}/real/e"},
                   {"mode watch", kQuarantined, "exists no"}},
        ScriptCase{"StoppedServiceSeesNothing",
                   {"mkdir {tmp}/w", "watch {tmp}/w", "start", "stop", "write {tmp}/w/e eicar", "wait {tmp}/w/e 2",
                    "exists {tmp}/w/e"},
                   {"mode watch", "no event", "exists yes"}}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

// As root, a user writes a detected file, then within the quiet period moves
// its folder away and puts a link to a root-only folder in its place, where a
// root-only file of the same name holds other detected content. The service
// scans and quarantines the user's file under its new name, and nothing of
// root's: the file stays and its digest is never reported.
TEST(InotifyMonitorAsRoot, FolderSwappedForALinkLeavesRootsFileAlone) {
  if (::geteuid() != 0) {
    std::printf("skipped: the service must run as root and the user as another\n");
    GTEST_SKIP() << "needs root";
  }
  test::ProbeFolder folder(AV_REALTIME_PROBE);
  const std::vector<std::string> argv = {
      "unshare", "-m", "--propagation", "private", "env", "-i", "AV_DATA_DIR=/tmp/data", "HOME=/tmp/home",
      folder.probe().string(), "privatetmp", "inotify", "mkdir /tmp/t/o/d /tmp/t/root", "chown /tmp/t/o",
      "write /tmp/t/root/mal.txt eicar-other", "chmod /tmp/t/root/mal.txt 600", "chmod /tmp/t/root 700",
      "watch /tmp/t/o", "start", "childuser", "write /tmp/t/o/d/mal.txt eicar", "move /tmp/t/o/d /tmp/t/o/away",
      "symlink /tmp/t/root /tmp/t/o/d", "wait /tmp/t/o/away/mal.txt 8", "wait /tmp/t/o/d/mal.txt 2",
      "exists /tmp/t/root/mal.txt", "seen /tmp/t/root/mal.txt"};
  const ProbeRun run = run_with_timeout(argv);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.lines, (std::vector<std::string>{"mode watch", kQuarantined, "no event", "exists yes",
                                                 "digest unseen"}));
}

using test::fanotify_unavailable;
using test::run_in_namespace;

class FanotifyMonitor : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(FanotifyMonitor, AnswersExecutionsAndSeesWrites) {
  const std::string reason = fanotify_unavailable();
  if (!reason.empty()) {
    std::printf("skipped: %s\n", reason.c_str());
    GTEST_SKIP() << reason;
  }
  const ScriptCase& c = GetParam();
  test::ProbeFolder folder(AV_REALTIME_PROBE);
  const ProbeRun run = run_in_namespace(folder, c.script);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.lines, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, FanotifyMonitor,
    ::testing::Values(
        ScriptCase{"MalwareExecutionIsRefusedAndReported",
                   {"start", "write /tmp/t/e exe-eicar", "exec /tmp/t/e", "wait /tmp/t/e 8", "exists /tmp/t/e"},
                   {"mode block", "exec error EPERM", "event blocked=1 quarantined=1 verdict=1", "exists no"}},
        // Written over two seconds before its first run, so its change time
        // lies more than a timestamp step (FAT's, the coarsest) behind the
        // read. (The worker reports the written file once besides.)
        ScriptCase{"RefusedAgainFromTheVerdictCache",
                   {"noquarantine", "start", "write /tmp/t/e exe-eicar", "sleep 2100", "exec /tmp/t/e",
                    "exec /tmp/t/e", "blocked /tmp/t/e 2 2"},
                   {"mode block", "exec error EPERM", "exec error EPERM", "blocked 1"}},
        // Run at once after it was written: a rewrite within the same step
        // would leave its state as it was, so each run is checked afresh.
        ScriptCase{"ProgramRunRightAfterItsWriteIsCheckedAtEveryRun",
                   {"noquarantine", "start", "write /tmp/t/e exe-eicar", "exec /tmp/t/e", "exec /tmp/t/e",
                    "blocked /tmp/t/e 2 3"},
                   {"mode block", "exec error EPERM", "exec error EPERM", "blocked 2"}},
        // The data folder's path is no pass for a program: any user may place
        // one where its text leads.
        ScriptCase{"ProgramInTheDataFolderIsRefused",
                   {"start", "mkdir /tmp/data/sub", "write /tmp/data/sub/e exe-eicar", "exec /tmp/data/sub/e",
                    "wait /tmp/data/sub/e 8"},
                   {"mode block", "exec error EPERM", "event blocked=1 quarantined=1 verdict=1"}},
        // Same inode, same size, the modification time set back: only the
        // change time tells the cached "allow" is stale.
        ScriptCase{"RewrittenProgramIsCheckedAgain",
                   {"noquarantine", "start", "write /tmp/t/p exe-clean-eicar-size", "exec /tmp/t/p",
                    "rewrite /tmp/t/p eicar", "exec /tmp/t/p"},
                   {"mode block", "exec ok", "exec error EPERM"}},
        ScriptCase{"CleanProgramsStillRun",
                   {"start", "copy /bin/true /tmp/t/true", "write /tmp/t/empty exe-empty", "write /tmp/t/script exe-clean",
                    "exec /tmp/t/true", "exec /tmp/t/true", "exec /tmp/t/empty", "exec /tmp/t/script"},
                   // An empty file is no program to the kernel, but it is not refused.
                   {"mode block", "exec ok", "exec ok", "exec error ENOEXEC", "exec ok"}},
        // The user keeps a write lease on a program of theirs from right
        // after writing it: an open of it that waited would hold every event
        // behind it for the lease-break time (45 s). Its execution is refused
        // by the kernel; the writes and executions around it are seen at once.
        ScriptCase{"AUsersLeaseHoldsUpNoEvent",
                   {"chown /tmp/t", "childuser", "start", "write /tmp/t/leased exe-clean", "lease /tmp/t/leased",
                    "write /tmp/t/e eicar", "exec /tmp/t/leased", "wait /tmp/t/e 8", "write /tmp/t/x exe-eicar",
                    "exec /tmp/t/x", "blocked /tmp/t/x 1 5"},
                   {"mode block", "exec error EPERM", kQuarantined, "exec error EPERM", "blocked 1"}},
        ScriptCase{"WrittenMalwareIsQuarantined",
                   {"start", "write /tmp/t/e eicar", "wait /tmp/t/e 8", "exists /tmp/t/e"},
                   {"mode block", kQuarantined, "exists no"}},
        // The check of the big program holds its event on a check thread
        // while sixty writes and an execution queue up: the events read must
        // not take more descriptors at once than the process has left, or the
        // kernel drops writes and refuses executions.
        ScriptCase{"FewDescriptorsLoseNoEvent",
                   {"nofile 64", "start", "copy /bin/true /tmp/t/true", "write /tmp/t/big exe-big", "mkdir /tmp/t/many",
                    "sleep 100", "spawn /tmp/t/big", "sleep 20", "writes /tmp/t/many 60 eicar", "exec /tmp/t/true",
                    "count /tmp/t/many/ 60 10"},
                   {"mode block", "exec ok", "events 60"}}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  std::vector<std::string> script;
  std::vector<std::string> expected;
  /// The line the service wrote on standard error.
  std::string reason;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FanotifyMonitorFailure : public ::testing::TestWithParam<FailureCase> {};

// A fanotify monitor whose wait for events fails watches nothing any more: it
// is set up again as at start, and when the failure keeps coming back the
// mode shows "off", with the reason on standard error. The failures come from
// the monitor's poll seam.
TEST_P(FanotifyMonitorFailure, ModeShowsWhatWatches) {
  const std::string reason = fanotify_unavailable();
  if (!reason.empty()) {
    std::printf("skipped: %s\n", reason.c_str());
    GTEST_SKIP() << reason;
  }
  const FailureCase& c = GetParam();
  test::ProbeFolder folder(AV_REALTIME_PROBE);
  const ProbeRun run = run_in_namespace(folder, c.script);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.lines, c.expected);
  EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, FanotifyMonitorFailure,
    ::testing::Values(
        FailureCase{"FailedPollIsSetUpAgain",
                    {"start", "failpoll 1", "waitmode off 3", "waitmode block 5", "write /tmp/t/e exe-eicar",
                     "exec /tmp/t/e"},
                    {"mode block", "mode off", "mode block", "exec error EPERM"},
                    "Real-time protection: waiting for fanotify events failed: Input/output error; setting the "
                    "monitor up again.\n"},
        FailureCase{"DescriptorInErrorIsSetUpAgain",
                    {"start", "failpoll 1 descriptor", "waitmode off 3", "waitmode block 5",
                     "write /tmp/t/e exe-eicar", "exec /tmp/t/e"},
                    {"mode block", "mode off", "mode block", "exec error EPERM"},
                    "Real-time protection: the fanotify descriptor reported an error; setting the monitor up "
                    "again.\n"},
        // Three set-ups a second apart, then none: nothing checks the program.
        FailureCase{"FailureThatKeepsComingShowsOff",
                    {"start", "failpoll 1000", "pollsleft 997 8", "waitmode off 3", "write /tmp/t/e exe-eicar",
                     "exec /tmp/t/e", "sleep 1500", "pollsleft 997 0", "waitmode off 0"},
                    {"mode block", "polls left 997", "mode off", "exec error ENOEXEC", "polls left 997", "mode off"},
                    "Real-time protection is off: waiting for fanotify events failed: Input/output error.\n"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace av
