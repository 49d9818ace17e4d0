#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/download.hpp"
#include "foundation/files.hpp"
#include "probe.hpp"
#include "support/loopback_http_server.hpp"
#include "support/private_mounts.hpp"
#include "support/scoped_env.hpp"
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
  // Made for the owner alone, like every folder made for the program's data.
  for (const auto& folder : {dir / "a", dir / "a" / "b"}) {
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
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

/// A fake curl labelled `label`: it appends its label, the name it was started
/// under ($0) and its arguments, one a line, to $FAKE_LOG, writes "downloaded"
/// to the -o file and prints $FAKE_REPORT, then exits with $FAKE_EXIT. Started
/// through a descriptor, a script is named /dev/fd/N, so the label tells
/// which fake ran.
std::string fake_curl(const std::string& label) {
  const std::string log = "printf '%s\\n' '" + label + "' \"$0\" \"$@\" >> \"$FAKE_LOG\"\n";
  return "#!/bin/sh\n" + log +
         "out=; prev=\n"
         "for a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n"
         "printf downloaded > \"$out\"\n"
         "printf '%s' \"$FAKE_REPORT\"\n"
         "exit \"$FAKE_EXIT\"\n";
}

/// rwxr-xr-x: what root's own programs and folders have.
constexpr auto kOwnerWrites =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
    std::filesystem::perms::others_exec;

/// Puts a fake curl at `relative` below `folder` (mode 0755), labelled
/// `label` (`relative` when empty).
void put_fake_curl(const std::filesystem::path& folder, const std::string& relative = "curl",
                   const std::string& label = "") {
  std::filesystem::create_directories((folder / relative).parent_path());
  write_bytes(folder / relative, fake_curl(label.empty() ? relative : label));
  std::filesystem::permissions(folder / relative, kOwnerWrites);
}

/// Puts the fake curl into the program folder of `folder`'s probe, which only
/// its owner may change: as root, no other curl there would be run.
void install_fake_curl(const ProbeFolder& folder) {
  std::filesystem::permissions(folder.path(), kOwnerWrites);
  put_fake_curl(folder.path());
}

/// Lines of the file at `path`; none when it does not exist.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// As root a curl runs only when every folder from "/" down to it is root's
/// alone, and tests keep their files below /tmp, which all may write. A root
/// test with a /tmp of its own (the test launcher gives each one) makes it
/// root's alone for as long as this object lives; as any other user nothing
/// is needed.
class RootOnlyTmp {
 public:
  RootOnlyTmp() {
    if (::geteuid() != 0) return;
    struct stat root;
    if (::stat("/", &root) != 0 || root.st_uid != 0 || (root.st_mode & (S_IWGRP | S_IWOTH))) {
      reason_ = "\"/\" is not root's alone";
    } else if (!has_private_tmp()) {
      reason_ = "needs a /tmp of its own (run through ctest)";
    } else if (::stat("/tmp", &tmp_) != 0 || ::chmod("/tmp", 0755) != 0) {
      reason_ = "cannot change the mode of /tmp";
    } else {
      changed_ = true;
    }
  }
  ~RootOnlyTmp() {
    if (changed_) ::chmod("/tmp", tmp_.st_mode & 07777);
  }
  RootOnlyTmp(const RootOnlyTmp&) = delete;
  RootOnlyTmp& operator=(const RootOnlyTmp&) = delete;

  /// Empty when the curl rules of this user can be tested here.
  const std::string& reason() const { return reason_; }

 private:
  struct stat tmp_ {};
  bool changed_ = false;
  std::string reason_;
};

/// The arguments after the program that every download gives curl.
std::vector<std::string> curl_arguments(const std::string& part, const std::string& url) {
  return {"-q", "-sS", "-L", "--fail",       "--max-time", "600", "-A", "CorvelaneAntivirus/1.0.7",
          "-o", part,  "-w", "%{http_code}", url};
}

// "-q" comes first for root and for a user alike. As root the fake runs
// through its descriptor, so a script sees /dev/fd/N as its name; as a user
// it is started by its path.
TEST(HttpDownload, RunsCurlWithTheExactCommandLine) {
  RootOnlyTmp tmp;
  if (!tmp.reason().empty()) GTEST_SKIP() << tmp.reason();
  const bool root = ::geteuid() == 0;
  for (const bool as_user : {false, true}) {
    SCOPED_TRACE(as_user ? "as the unprivileged user" : "as this process's user");
    ProbeFolder folder(AV_FOUNDATION_PROBE);
    install_fake_curl(folder);
    // What the run writes lies in a folder any user may write.
    const std::filesystem::path out = folder.path() / "out";
    std::filesystem::create_directory(out);
    std::filesystem::permissions(out, std::filesystem::perms::all);
    const std::string url = "https://updates.corvelane.example/antivirus/signatures.avsg";

    const auto lines = run_probe(
        folder, {as_user,
                 {"FAKE_REPORT=200", "FAKE_EXIT=0", "FAKE_LOG=" + (out / "curl-log").string()},
                 "/",
                 {"download", url, (out / "data" / "signatures.avsg.new").string(), "600"}});
    EXPECT_EQ(lines, std::vector<std::string>{"200"});
    std::vector<std::string> log = lines_of(out / "curl-log");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "curl");
    if (root && !as_user) {
      EXPECT_TRUE(log[1].starts_with("/dev/fd/")) << log[1];
    } else {
      EXPECT_EQ(log[1], (folder.path() / "curl").string());
    }
    log.erase(log.begin(), log.begin() + 2);
    EXPECT_EQ(log, curl_arguments((out / "data" / "signatures.avsg.new.part").string(), url));
    EXPECT_EQ(read_file(out / "data" / "signatures.avsg.new"), "downloaded");
  }
}

// A ".curlrc" would add its options to every download; "-q" keeps it out.
TEST(HttpDownload, IgnoresTheCurlConfigurationFile) {
  LoopbackHttpServer server(routes());
  TempDir dir;
  write_bytes(dir / ".curlrc", "header = \"X-From-Curlrc: yes\"\n");
  ScopedEnv curl_home("CURL_HOME", dir.path().string());
  ScopedEnv home("HOME", dir.path().string());
  ASSERT_EQ(http_download(server.url("/feed"), dir / "feed", 20), 200);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("X-From-Curlrc"), std::string::npos) << requests[0];
}

// As root a curl runs only when it and every folder from "/" down to it are
// root's and writable by no one else, none of them a link: beside the
// program, then on PATH; when none qualifies, nothing runs.
//
// The program folder is {tmp}/up/prog, the probe copied there; the PATH
// folders are bin1 and bin2 in a folder of their own, root's curl in bin1.
// Each fake curl is labelled with its place ("prog/curl", "bin1/curl").
struct RootCurlLayout {
  std::filesystem::path base;     // {tmp}
  std::filesystem::path program;  // {tmp}/up/prog
  std::filesystem::path search;   // holds bin1 and bin2
};

struct RootCurlCase {
  const char* name;
  std::function<void(const RootCurlLayout&)> setup;
  /// Label of the fake curl that runs; empty: none does.
  std::string runs;
  /// PATH of the run; empty: "{search}/bin1:{search}/bin2".
  std::string path = "";
};

/// Changes who owns `path` (the link itself for a link).
void give(const std::filesystem::path& path, int uid) {
  ASSERT_EQ(::lchown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(-1)), 0) << path;
}

void set_mode(const std::filesystem::path& path, std::filesystem::perms mode) {
  std::filesystem::permissions(path, mode);
}

/// Builds the layout below `folder`'s path and answers it; the probe copy
/// runs from `program`.
RootCurlLayout make_root_layout(const ProbeFolder& folder, const TempDir& search) {
  const RootCurlLayout layout{folder.path(), folder.path() / "up" / "prog", search.path()};
  std::filesystem::create_directories(layout.program);
  for (const auto& dir : {layout.base, layout.base / "up", layout.program, layout.search}) {
    set_mode(dir, kOwnerWrites);
  }
  std::filesystem::copy_file(folder.probe(), layout.program / folder.probe().filename());
  std::filesystem::create_directory(layout.search / "bin2");
  put_fake_curl(layout.search, "bin1/curl");
  return layout;
}

/// Runs "local_curl_path", "curl_exe" and a download in the probe copy of
/// `layout` as root, logging to `log`; `after` are queries placed before the
/// download.
std::vector<std::string> run_root_download(const ProbeFolder& folder, const RootCurlLayout& layout,
                                           const std::filesystem::path& log,
                                           const std::string& path,
                                           std::vector<std::string> queries) {
  const std::string search_path =
      path.empty() ? (layout.search / "bin1").string() + ":" + (layout.search / "bin2").string()
                   : path;
  queries.insert(queries.end(), {"local_curl_path", "curl_exe", "download", "http://127.0.0.1:9/x",
                                 (log.parent_path() / "target").string(), "5"});
  return run_probe(
      folder,
      {false,
       {"PATH=" + search_path, "FAKE_REPORT=200", "FAKE_EXIT=0", "FAKE_LOG=" + log.string()},
       layout.search.string(),
       queries},
      layout.program / folder.probe().filename());
}

TEST(CurlLookup, AsRootRunsOnlyACurlThatRootAloneControls) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule applies to root";
  RootOnlyTmp tmp;
  if (!tmp.reason().empty()) GTEST_SKIP() << tmp.reason();
  using std::filesystem::perms;
  const perms group_writes = kOwnerWrites | perms::group_write;
  const perms others_write = kOwnerWrites | perms::others_write;
  const perms all_sticky = perms::all | perms::sticky_bit;
  using L = RootCurlLayout;
  const std::vector<RootCurlCase> cases = {
      {"root's curl in root's folder",
       [](const L& l) { put_fake_curl(l.program.parent_path(), "prog/curl"); }, "prog/curl"},
      {"root's curl in root's tools folder",
       [](const L& l) { put_fake_curl(l.program.parent_path(), "prog/tools/curl"); },
       "prog/tools/curl"},
      {"planted: the folder and its curl are the user's",
       [](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         give(l.program / "curl", kUnprivilegedId);
         give(l.program, kUnprivilegedId);
       },
       "bin1/curl"},
      {"root's curl in a folder the user owns",
       [](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         give(l.program, kUnprivilegedId);
       },
       "bin1/curl"},
      {"folder writable by its group",
       [&](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         set_mode(l.program, group_writes);
       },
       "bin1/curl"},
      {"folder writable by others",
       [&](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         set_mode(l.program, others_write);
       },
       "bin1/curl"},
      {"folder writable by all, sticky",
       [&](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         set_mode(l.program, all_sticky);
       },
       "bin1/curl"},
      {"curl owned by the user",
       [](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         give(l.program / "curl", kUnprivilegedId);
       },
       "bin1/curl"},
      {"curl writable by its group",
       [&](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         set_mode(l.program / "curl", group_writes);
       },
       "bin1/curl"},
      {"curl writable by others",
       [&](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         set_mode(l.program / "curl", others_write);
       },
       "bin1/curl"},
      {"tools folder owned by the user",
       [](const L& l) {
         put_fake_curl(l.program, "tools/curl", "prog/tools/curl");
         give(l.program / "tools", kUnprivilegedId);
       },
       "bin1/curl"},
      {"tools folder writable by others",
       [&](const L& l) {
         put_fake_curl(l.program, "tools/curl", "prog/tools/curl");
         set_mode(l.program / "tools", others_write);
       },
       "bin1/curl"},
      {"curl a link to root's curl",
       [](const L& l) {
         put_fake_curl(l.program, "real/curl", "prog/real/curl");
         std::filesystem::create_symlink(l.program / "real" / "curl", l.program / "curl");
       },
       "bin1/curl"},
      {"tools a link to root's folder",
       [](const L& l) {
         put_fake_curl(l.program, "real/curl", "prog/real/curl");
         std::filesystem::create_directory_symlink(l.program / "real", l.program / "tools");
       },
       "bin1/curl"},
      {"the user's curl passed over for root's in tools",
       [](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         give(l.program / "curl", kUnprivilegedId);
         put_fake_curl(l.program, "tools/curl", "prog/tools/curl");
       },
       "prog/tools/curl"},
      // Whoever may change a folder above may put another in its place.
      {"the folder above owned by the user",
       [](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         give(l.program.parent_path(), kUnprivilegedId);
       },
       "bin1/curl"},
      {"the folder above writable by its group",
       [&](const L& l) {
         put_fake_curl(l.program, "tools/curl", "prog/tools/curl");
         set_mode(l.program.parent_path(), group_writes);
       },
       "bin1/curl"},
      {"two folders above writable by all, sticky",
       [&](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         set_mode(l.base, all_sticky);
       },
       "bin1/curl"},
      {"two folders above owned by the user",
       [](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         give(l.base, kUnprivilegedId);
       },
       "bin1/curl"},
      // On PATH the first curl that root alone controls runs.
      {"a PATH folder the user owns is passed over",
       [](const L& l) {
         give(l.search / "bin1", kUnprivilegedId);
         put_fake_curl(l.search, "bin2/curl");
       },
       "bin2/curl"},
      {"a PATH curl that cannot be run is passed over",
       [](const L& l) {
         set_mode(l.search / "bin1" / "curl", perms::owner_read | perms::owner_write);
         put_fake_curl(l.search, "bin2/curl");
       },
       "bin2/curl"},
      {"a PATH curl that is a link runs not",
       [](const L& l) {
         std::filesystem::remove(l.search / "bin1" / "curl");
         put_fake_curl(l.search, "real/curl");
         std::filesystem::create_symlink(l.search / "real" / "curl", l.search / "bin1" / "curl");
       },
       ""},
      {"the folder above the PATH folders writable by others",
       [&](const L& l) { set_mode(l.search, others_write); }, ""},
      {"a relative PATH folder is not searched", [](const L&) {}, "", "bin1"},
      {"an empty PATH entry (the working folder) is not searched",
       [](const L& l) { put_fake_curl(l.search, "curl", "cwd/curl"); }, "", ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFolder folder(AV_FOUNDATION_PROBE);
    TempDir search;
    TempDir scratch;
    const RootCurlLayout layout = make_root_layout(folder, search);
    c.setup(layout);

    const std::string local =
        c.runs.starts_with("prog/") ? (layout.program.parent_path() / c.runs).string() : "";
    const auto lines = run_root_download(folder, layout, scratch / "curl-log", c.path, {});
    EXPECT_EQ(lines, (std::vector<std::string>{local, local.empty() ? "curl" : local,
                                               c.runs.empty() ? "0" : "200"}));
    // Exactly one curl ran, and it was the expected one: its label, its name
    // and the 13 arguments.
    const auto log = lines_of(scratch / "curl-log");
    if (c.runs.empty()) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(log.size(), 15u);
      EXPECT_EQ(log[0], c.runs);
    }
  }
}

// As root the curl that was checked is the one that runs: a name swapped
// between the check and the start (the probe exchanges two names there) does
// not lead to the other file.
TEST(CurlLookup, AsRootTheCheckedCurlRunsWhateverIsSwappedAfterTheCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule applies to root";
  RootOnlyTmp tmp;
  if (!tmp.reason().empty()) GTEST_SKIP() << tmp.reason();
  struct SwapCase {
    const char* name;
    /// Lays out root's curl and the user's planted one (labelled "planted").
    std::function<void(const RootCurlLayout&)> setup;
    /// The two names exchanged after the check, the first the checked one.
    std::function<std::pair<std::filesystem::path, std::filesystem::path>(const RootCurlLayout&)>
        names;
    /// Where the planted curl stands after the exchange.
    std::function<std::filesystem::path(const RootCurlLayout&)> planted_at;
    std::string runs;
  };
  using L = RootCurlLayout;
  /// A planted curl, the user's, at `relative` below `folder`.
  const auto plant = [](const std::filesystem::path& folder, const std::string& relative) {
    put_fake_curl(folder, relative, "planted");
    give(folder / relative, kUnprivilegedId);
  };
  const std::vector<SwapCase> cases = {
      {"the curl beside the program",
       [&](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         plant(l.program, "planted");
       },
       [](const L& l) {
         return std::pair{l.program / "curl", l.program / "planted"};
       },
       [](const L& l) { return l.program / "curl"; }, "prog/curl"},
      {"the tools folder",
       [&](const L& l) {
         put_fake_curl(l.program, "tools/curl", "prog/tools/curl");
         plant(l.program, "planted/curl");
       },
       [](const L& l) {
         return std::pair{l.program / "tools", l.program / "planted"};
       },
       [](const L& l) { return l.program / "tools" / "curl"; }, "prog/tools/curl"},
      {"the program folder",
       [&](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         plant(l.base, "up/planted/curl");
       },
       [](const L& l) {
         return std::pair{l.program, l.base / "up" / "planted"};
       },
       [](const L& l) { return l.program / "curl"; }, "prog/curl"},
      {"a folder above the program folder",
       [&](const L& l) {
         put_fake_curl(l.program, "curl", "prog/curl");
         plant(l.base, "planted/prog/curl");
       },
       [](const L& l) {
         return std::pair{l.base / "up", l.base / "planted"};
       },
       [](const L& l) { return l.program / "curl"; }, "prog/curl"},
      {"the curl on PATH", [&](const L& l) { plant(l.search, "bin1/planted"); },
       [](const L& l) {
         return std::pair{l.search / "bin1" / "curl", l.search / "bin1" / "planted"};
       },
       [](const L& l) { return l.search / "bin1" / "curl"; }, "bin1/curl"},
      {"a PATH folder", [&](const L& l) { plant(l.search, "planted/curl"); },
       [](const L& l) {
         return std::pair{l.search / "bin1", l.search / "planted"};
       },
       [](const L& l) { return l.search / "bin1" / "curl"; }, "bin1/curl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeFolder folder(AV_FOUNDATION_PROBE);
    TempDir search;
    TempDir scratch;
    const RootCurlLayout layout = make_root_layout(folder, search);
    c.setup(layout);
    const auto [checked, other] = c.names(layout);

    const auto lines =
        run_root_download(folder, layout, scratch / "curl-log", "",
                          {"exchange_after_check", checked.string(), other.string()});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "200");
    // The exchange took place: the planted curl now has the checked name.
    EXPECT_NE(read_file(c.planted_at(layout)).find("'planted'"), std::string::npos);
    const auto log = lines_of(scratch / "curl-log");
    ASSERT_EQ(log.size(), 15u);
    EXPECT_EQ(log[0], c.runs);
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
  RootOnlyTmp tmp;
  if (!tmp.reason().empty()) GTEST_SKIP() << tmp.reason();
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
    const auto lines =
        run_probe(folder, {false,
                           {"FAKE_REPORT=" + c.report, "FAKE_EXIT=" + std::to_string(c.exit_status),
                            "FAKE_LOG={tmp}/curl-log"},
                           "/",
                           {"download", "http://127.0.0.1:9/x", "{tmp}/target", "5"}});
    EXPECT_EQ(lines, std::vector<std::string>{std::to_string(c.expected)});
    EXPECT_EQ(read_file(folder.path() / "target"), c.installed ? "downloaded" : "earlier content");
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "target.part"));
  }
}

TEST(HttpDownload, TargetInTheWayIsRemovedOnceThenKeepsThePart) {
  RootOnlyTmp tmp;
  if (!tmp.reason().empty()) GTEST_SKIP() << tmp.reason();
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
                           {"FAKE_REPORT=200", "FAKE_EXIT=0", "FAKE_LOG={tmp}/curl-log"},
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
