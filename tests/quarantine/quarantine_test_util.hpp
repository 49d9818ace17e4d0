#pragma once

// A store in a temporary folder, files to put into it, and the seams that let
// tests act between the store's steps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/encoding.hpp"
#include "foundation/file_state.hpp"
#include "foundation/files.hpp"
#include "foundation/sha256.hpp"
#include "quarantine/internal/scramble.hpp"
#include "quarantine/quarantine.hpp"
#include "support/child_process.hpp"
#include "support/pipe_signal.hpp"
#include "support/quarantine_hooks.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"

namespace av::test {

namespace fs = std::filesystem;

/// Names directly inside `folder`, sorted; empty when it cannot be listed.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

/// Lowercase hex SHA-256 of `bytes`.
inline std::string sha256_hex(const std::string& bytes) {
  return to_hex(sha256(bytes.data(), bytes.size()));
}

/// `bytes` scrambled as a payload holds them.
inline std::string scrambled(std::string bytes) {
  internal::scramble(bytes.data(), bytes.size(), 0);
  return bytes;
}

/// The state of `path` (not following a link) as a scan of it would record.
inline FileState state_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return FileState::of(st);
}

/// A detection as the scanner reports it.
inline Threat threat(const std::string& sha256 = "", const std::string& name = "EICAR-Test-File",
                     const std::string& detail = "signature match") {
  Threat t;
  t.verdict = Verdict::Malware;
  t.name = name;
  t.detail = detail;
  t.sha256 = sha256;
  return t;
}

/// What a scan of `path` reports when it detects it: the file it read (links
/// followed; a default state when there is none) and the digest of its
/// content, or `sha256` when given (64 zeros when nothing could be read).
inline Threat scanned(const fs::path& path, const std::string& sha256 = "",
                      const std::string& name = "EICAR-Test-File",
                      const std::string& detail = "signature match") {
  Threat t = threat(sha256, name, detail);
  t.file = FileState{};
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    t.file = FileState::of(st);
    if (t.sha256.empty() && S_ISREG(st.st_mode)) t.sha256 = sha256_hex(read_file(path));
  }
  if (t.sha256.empty()) t.sha256 = std::string(64, '0');
  return t;
}

/// Mode bits of `path` (not following a link); -1 when it cannot be queried.
inline int mode_of(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

/// Failed checks of a test body that runs in a child process, as text.
class Report {
 public:
  void expect(bool ok, const std::string& what) {
    if (!ok) text_ += what + "\n";
  }
  template <typename A, typename B>
  void expect_eq(const A& actual, const B& expected, const std::string& what) {
    if (!(actual == expected)) {
      text_ += what + ": got \"" + ::testing::PrintToString(actual) + "\", expected \"" +
               ::testing::PrintToString(expected) + "\"\n";
    }
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

/// A temporary folder holding a data folder's "quarantine" and a "home" for
/// the files to quarantine; the store is made on first use.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { fs::create_directories(home()); }

  fs::path qdir() const { return tmp / "data" / "quarantine"; }
  fs::path files_dir() const { return qdir() / "files"; }
  fs::path index_path() const { return qdir() / "index.json"; }
  fs::path payload(const std::string& id) const { return files_dir() / (id + ".qf"); }
  fs::path record(const std::string& id) const { return files_dir() / (id + ".json"); }
  fs::path home() const { return tmp / "home"; }

  Quarantine& store() {
    if (!store_) store_ = std::make_unique<Quarantine>(qdir());
    return *store_;
  }

  /// Writes `content` to `name` below home and answers its path.
  fs::path make_file(const std::string& name, const std::string& content) {
    const fs::path path = home() / name;
    fs::create_directories(path.parent_path());
    write_bytes(path, content);
    return path;
  }

  /// Quarantines a new file holding `content`; fails the test when refused.
  std::string add_file(const std::string& name, const std::string& content) {
    const fs::path file = make_file(name, content);
    const std::string id = store().add(file, scanned(file));
    EXPECT_FALSE(id.empty()) << "add refused " << name;
    return id;
  }

  /// The ids that `list` answers, in order.
  std::vector<std::string> listed_ids() {
    std::vector<std::string> ids;
    for (const QuarantineItem& item : store().list()) ids.push_back(item.id);
    return ids;
  }

  /// A folder below the temporary one that the unprivileged user owns, for
  /// bodies run through `run_in_child(..., true)`.
  fs::path unprivileged_folder() {
    const fs::path folder = tmp / "unprivileged";
    fs::create_directories(folder);
    fs::permissions(tmp.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    EXPECT_TRUE(give_to_unprivileged(folder));
    return folder;
  }

  TempDir tmp;

 private:
  std::unique_ptr<Quarantine> store_;
};

}  // namespace av::test
