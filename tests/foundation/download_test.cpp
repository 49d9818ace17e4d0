#include <gtest/gtest.h>

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/download.hpp"
#include "foundation/files.hpp"
#include "probe.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"

namespace av::test {
namespace {

const std::string kBody = "AVSG1 feed bytes \x01\x02\x03";

std::map<std::string, HttpReply> routes() {
  return {
      {"/feed", {200, kBody, "", false}},        {"/moved", {302, "", "/feed", false}},
      {"/empty", {200, "", "", false}},          {"/error", {500, "server broke", "", false}},
      {"/stall", {200, "first part", "", true}},
  };
}

// These run the system's curl (found through PATH: the test binary's folder
// has none) against a server on the loopback interface.
struct DownloadCase {
  const char* name;
  std::string path;  // on the server; empty: a closed port
  int expected_status;
  bool installed;
};

TEST(HttpDownload, AnswersTheStatusAndInstallsOnlyGoodTransfers) {
  LoopbackHttpServer server(routes());
  const std::vector<DownloadCase> cases = {
      {"200", "/feed", 200, true},     {"redirect is followed", "/moved", 200, true},
      {"404", "/missing", 404, false}, {"500", "/error", 500, false},
      {"closed port", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir / "new" / "signatures.avsg.new";
    std::filesystem::create_directories(target.parent_path());
    write_bytes(target, "earlier content");
    const std::string url =
        c.path.empty() ? "http://127.0.0.1:" + std::to_string(closed_loopback_port()) + "/feed"
                       : server.url(c.path);
    EXPECT_EQ(http_download(url, target, 20), c.expected_status);
    EXPECT_EQ(read_file(target), c.installed ? kBody : "earlier content");
    EXPECT_FALSE(std::filesystem::exists(dir / "new" / "signatures.avsg.new.part"));
  }
}

TEST(HttpDownload, SendsTheUserAgentAndMakesTheFolder) {
  LoopbackHttpServer server(routes());
  TempDir dir;
  const auto target = dir / "a" / "b" / "feed";
  ASSERT_EQ(http_download(server.url("/feed"), target, 20), 200);
  EXPECT_EQ(read_file(target), kBody);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("\r\nUser-Agent: CorvelaneAntivirus/1.0.7\r\n"), std::string::npos)
      << requests[0];
}

TEST(HttpDownload, TransferCutShortAfterTheHeadersInstallsNothing) {
  LoopbackHttpServer server(routes());
  TempDir dir;
  const auto target = dir / "feed";
  write_bytes(target, "earlier content");
  // The status line said 200, but the body stalls past the one-second limit.
  EXPECT_EQ(http_download(server.url("/stall"), target, 1), 200);
  EXPECT_EQ(read_file(target), "earlier content");
  EXPECT_FALSE(std::filesystem::exists(dir / "feed.part"));
}

TEST(HttpDownload, CancelFlagEndsTheTransfer) {
  LoopbackHttpServer server(routes());
  TempDir dir;
  const auto target = dir / "feed";
  std::atomic<bool> cancel{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  // curl is ended before it reports any status.
  EXPECT_EQ(http_download(server.url("/stall"), target, 60, &cancel), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  setter.join();
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(dir / "feed.part"));
}

// The curl lookup and the exact command line, through a copy of the probe whose
// program folder is a temporary folder.

enum class Entry { File, Folder, LinkToFile, DanglingLink };

struct CurlLookupCase {
  const char* name;
  std::vector<std::pair<std::string, Entry>> entries;  // relative to the program folder
  std::string expected_local;                          // "{tmp}" expanded
};

void make_entry(const ProbeFolder& folder, const std::string& relative, Entry kind) {
  const auto path = folder.path() / relative;
  std::filesystem::create_directories(path.parent_path());
  switch (kind) {
    case Entry::File:
      write_bytes(path, "#!/bin/sh\n");
      break;
    case Entry::Folder:
      std::filesystem::create_directory(path);
      break;
    case Entry::LinkToFile:
      write_bytes(folder.path() / "real-curl", "#!/bin/sh\n");
      std::filesystem::create_symlink(folder.path() / "real-curl", path);
      break;
    case Entry::DanglingLink:
      std::filesystem::create_symlink(folder.path() / "nothing", path);
      break;
  }
}

// As a user any curl there counts, links followed (as root, see below).
TEST(CurlLookup, PrefersTheProgramFolderThenToolsThenPath) {
  const std::vector<CurlLookupCase> cases = {
      {"none", {}, ""},
      {"tools only", {{"tools/curl", Entry::File}}, "{tmp}/tools/curl"},
      {"program folder beats tools",
       {{"curl", Entry::File}, {"tools/curl", Entry::File}},
       "{tmp}/curl"},
      {"a folder named curl does not count",
       {{"curl", Entry::Folder}, {"tools/curl", Entry::File}},
       "{tmp}/tools/curl"},
      {"link to a file counts", {{"curl", Entry::LinkToFile}}, "{tmp}/curl"},
      {"dangling link does not count", {{"curl", Entry::DanglingLink}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFolder folder(AV_FOUNDATION_PROBE);
    for (const auto& [relative, kind] : c.entries) make_entry(folder, relative, kind);
    const std::string local = folder.expand(c.expected_local);
    const std::vector<std::string> expected = {local, local.empty() ? "curl" : local};
    EXPECT_EQ(run_probe(folder, {true, {}, "/", {"local_curl_path", "curl_exe"}}), expected);
  }
}

/// A fake curl beside the probe: it records its command line in "curl-args",
/// writes "downloaded" to the -o file and prints $FAKE_REPORT, then exits with
/// $FAKE_EXIT.
constexpr char kFakeCurl[] =
    "#!/bin/sh\n"
    "d=${0%/*}\n"
    "printf '%s\\n' \"$0\" \"$@\" > \"$d/curl-args\"\n"
    "out=; prev=\n"
    "for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
    "printf downloaded > \"$out\"\n"
    "printf '%s' \"$FAKE_REPORT\"\n"
    "exit \"$FAKE_EXIT\"\n";

/// rwxr-xr-x: what root's own programs and folders have.
constexpr auto kOwnerWrites =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
    std::filesystem::perms::others_exec;

/// Puts the fake curl at `relative` below `folder` (mode 0755).
void put_fake_curl(const std::filesystem::path& folder, const std::string& relative = "curl") {
  std::filesystem::create_directories((folder / relative).parent_path());
  write_bytes(folder / relative, kFakeCurl);
  std::filesystem::permissions(folder / relative, kOwnerWrites);
}

/// Puts the fake curl into the program folder of `folder`'s probe, which only
/// its owner may change: as root, no other curl there would be run.
void install_fake_curl(const ProbeFolder& folder) {
  std::filesystem::permissions(folder.path(), kOwnerWrites);
  put_fake_curl(folder.path());
}

TEST(HttpDownload, RunsCurlWithTheExactCommandLine) {
  ProbeFolder folder(AV_FOUNDATION_PROBE);
  install_fake_curl(folder);
  const std::string url = "https://updates.corvelane.example/antivirus/signatures.avsg";

  const auto lines =
      run_probe(folder, {false,
                         {"FAKE_REPORT=200", "FAKE_EXIT=0"},
                         "/",
                         {"download", url, "{tmp}/data/signatures.avsg.new", "600"}});
  EXPECT_EQ(lines, std::vector<std::string>{"200"});
  const std::string tmp = folder.path().string();
  EXPECT_EQ(read_file(folder.path() / "curl-args"),
            tmp + "/curl\n-sS\n-L\n--fail\n--max-time\n600\n-A\nCorvelaneAntivirus/1.0.7\n-o\n" +
                tmp + "/data/signatures.avsg.new.part\n-w\n%{http_code}\n" + url + "\n");
  EXPECT_EQ(read_file(folder.path() / "data" / "signatures.avsg.new"), "downloaded");
}

// As root, a curl beside the program runs only when it and every folder from
// the program folder down are root's and writable by no one else; otherwise
// the one on PATH runs. Each fake curl leaves "curl-args" in its folder.
struct RootCurlCase {
  const char* name;
  /// Lays out the program folder `dir` (already 0755, root's).
  std::function<void(const std::filesystem::path& dir)> setup;
  /// The curl expected to run, relative to the program folder; empty: PATH's.
  std::string runs;
};

/// Changes who owns `path` (the link itself for a link).
void give(const std::filesystem::path& path, int uid) {
  ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)), 0) << path;
}

void set_mode(const std::filesystem::path& path, std::filesystem::perms mode) {
  std::filesystem::permissions(path, mode);
}

TEST(CurlLookup, AsRootRunsOnlyACurlThatRootAloneControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule applies to root";
  using std::filesystem::perms;
  const perms group_writes = kOwnerWrites | perms::group_write;
  const perms others_write = kOwnerWrites | perms::others_write;
  const std::vector<RootCurlCase> cases = {
      {"root's curl in root's folder", [](const auto& d) { put_fake_curl(d); }, "curl"},
      {"root's curl in root's tools folder", [](const auto& d) { put_fake_curl(d, "tools/curl"); },
       "tools/curl"},
      {"planted: the folder and its curl are the user's",
       [](const auto& d) {
         put_fake_curl(d);
         give(d / "curl", kUnprivilegedId);
         give(d, kUnprivilegedId);
       },
       ""},
      {"root's curl in a folder the user owns",
       [](const auto& d) {
         put_fake_curl(d);
         give(d, kUnprivilegedId);
       },
       ""},
      {"folder writable by its group",
       [&](const auto& d) {
         put_fake_curl(d);
         set_mode(d, group_writes);
       },
       ""},
      {"folder writable by others",
       [&](const auto& d) {
         put_fake_curl(d);
         set_mode(d, others_write);
       },
       ""},
      {"folder writable by all, sticky",
       [](const auto& d) {
         put_fake_curl(d);
         set_mode(d, perms::all | perms::sticky_bit);
       },
       ""},
      {"curl owned by the user",
       [](const auto& d) {
         put_fake_curl(d);
         give(d / "curl", kUnprivilegedId);
       },
       ""},
      {"curl writable by its group",
       [&](const auto& d) {
         put_fake_curl(d);
         set_mode(d / "curl", group_writes);
       },
       ""},
      {"curl writable by others",
       [&](const auto& d) {
         put_fake_curl(d);
         set_mode(d / "curl", others_write);
       },
       ""},
      {"tools folder owned by the user",
       [](const auto& d) {
         put_fake_curl(d, "tools/curl");
         give(d / "tools", kUnprivilegedId);
       },
       ""},
      {"tools folder writable by others",
       [&](const auto& d) {
         put_fake_curl(d, "tools/curl");
         set_mode(d / "tools", others_write);
       },
       ""},
      {"curl a link to root's curl",
       [](const auto& d) {
         put_fake_curl(d, "real/curl");
         std::filesystem::create_symlink(d / "real" / "curl", d / "curl");
       },
       ""},
      {"tools a link to root's folder",
       [](const auto& d) {
         put_fake_curl(d, "real/curl");
         std::filesystem::create_directory_symlink(d / "real", d / "tools");
       },
       ""},
      {"the user's curl passed over for root's in tools",
       [](const auto& d) {
         put_fake_curl(d);
         give(d / "curl", kUnprivilegedId);
         put_fake_curl(d, "tools/curl");
       },
       "tools/curl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFolder folder(AV_FOUNDATION_PROBE);
    const std::filesystem::path dir = folder.path();
    set_mode(dir, kOwnerWrites);
    // PATH's curl stands outside the program folder.
    TempDir path_dir;
    put_fake_curl(path_dir.path());
    c.setup(dir);

    const std::string local = c.runs.empty() ? "" : (dir / c.runs).string();
    const auto lines =
        run_probe(folder, {false,
                           {"PATH=" + path_dir.path().string(), "FAKE_REPORT=200", "FAKE_EXIT=0"},
                           "/",
                           {"local_curl_path", "curl_exe", "download", "http://127.0.0.1:9/x",
                            path_dir.path().string() + "/target", "5"}});
    EXPECT_EQ(lines, (std::vector<std::string>{local, local.empty() ? "curl" : local, "200"}));
    // Exactly one curl ran, and it was the expected one.
    const std::filesystem::path ran =
        c.runs.empty() ? path_dir.path() / "curl-args" : (dir / c.runs).parent_path() / "curl-args";
    EXPECT_TRUE(std::filesystem::exists(ran)) << ran;
    for (const auto& marker : {dir / "curl-args", dir / "tools" / "curl-args",
                               dir / "real" / "curl-args", path_dir.path() / "curl-args"}) {
      if (marker != ran) {
        EXPECT_FALSE(std::filesystem::exists(marker)) << marker;
      }
    }
  }
}

struct ReportCase {
  const char* name;
  std::string report;  // what curl prints for %{http_code}
  int exit_status;
  int expected;
  bool installed;
};

TEST(HttpDownload, ReadsTheReportedStatusAndCurlsExitStatus) {
  const std::vector<ReportCase> cases = {
      {"2xx and success", "204", 0, 204, true},
      {"trailing text after the digits", "200junk", 0, 200, true},
      {"2xx but curl failed midway", "200", 28, 200, false},
      {"no exchange", "000", 7, 0, false},
      {"nothing printed", "", 0, 0, false},
      {"not a number", "abc", 0, 0, false},
      {"too large for a status", "99999999999999999999", 0, 0, false},
      {"below 200", "199", 0, 199, false},
      {"300", "300", 0, 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFolder folder(AV_FOUNDATION_PROBE);
    install_fake_curl(folder);
    write_bytes(folder.path() / "target", "earlier content");
    const auto lines = run_probe(
        folder, {false,
                 {"FAKE_REPORT=" + c.report, "FAKE_EXIT=" + std::to_string(c.exit_status)},
                 "/",
                 {"download", "http://127.0.0.1:9/x", "{tmp}/target", "5"}});
    EXPECT_EQ(lines, std::vector<std::string>{std::to_string(c.expected)});
    EXPECT_EQ(read_file(folder.path() / "target"), c.installed ? "downloaded" : "earlier content");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "target.part"));
  }
}

TEST(HttpDownload, TargetInTheWayIsRemovedOnceThenKeepsThePart) {
  struct Case {
    const char* name;
    bool folder_has_content;
    int expected;
  };
  // A folder in place of the target: an empty one is removed and the retry
  // succeeds; one with content stays, and the download remains under ".part".
  for (const Case& c : {Case{"empty folder", false, 200}, Case{"folder with content", true, 0}}) {
    SCOPED_TRACE(c.name);
    ProbeFolder folder(AV_FOUNDATION_PROBE);
    install_fake_curl(folder);
    std::filesystem::create_directories(folder.path() / "target");
    if (c.folder_has_content) write_bytes(folder.path() / "target" / "inside", "x");
    const auto lines =
        run_probe(folder, {false,
                           {"FAKE_REPORT=200", "FAKE_EXIT=0"},
                           "/",
                           {"download", "http://127.0.0.1:9/x", "{tmp}/target", "5"}});
    EXPECT_EQ(lines, std::vector<std::string>{std::to_string(c.expected)});
    if (c.expected == 200) {
      EXPECT_EQ(read_file(folder.path() / "target"), "downloaded");
      EXPECT_FALSE(std::filesystem::exists(folder.path() / "target.part"));
    } else {
      EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "target"));
      EXPECT_EQ(read_file(folder.path() / "target.part"), "downloaded");
    }
  }
}

}  // namespace
}  // namespace av::test
