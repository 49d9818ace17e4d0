// What the owner of a found file may do to it between the scan and the
// store's removal. Moving its times changes no byte: the file is still taken.
// Growing it to any size (a sparse terabyte costs nothing): the store reads no
// more than the size found, and keeps nothing of a file of another size.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "quarantine_test_util.hpp"

namespace av::test {
namespace {

using internal::QuarantineStage;

/// Found content spanning several of the copy's chunks.
const std::string kFound(200'000, 'm');
constexpr off_t kTerabyte = off_t{1} << 40;

/// How the store is asked to take the file.
enum class Route {
  /// `add_found`, as real time and the page ask, with a result that names no file.
  Found,
  /// `add` with the result of a scan of the file, as the command line asks.
  Path,
};

class QuarantineOwnerChanges : public StoreTest {
 protected:
  /// Asks the store by `route` to take `file`, found holding `kFound` with
  /// the state `found`.
  std::string add_by(Route route, const fs::path& file, const FileState& found,
                     std::string* reason) {
    Threat result = threat(sha256_hex(kFound));
    if (route == Route::Path) result.file = found;
    return route == Route::Found ? store().add_found(file, result, found, reason)
                                 : store().add(file, result, reason);
  }
};

/// Makes writes past `bytes` fail in this process, without the signal that
/// would end it: no file the store writes from now on can hold more.
bool limit_file_size(rlim_t bytes) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
  limit.rlim_cur = bytes;
  return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

TEST_F(QuarantineOwnerChanges, TimesMovedAtAnyStepDoNotStopIt) {
  const QuarantineStage stages[] = {QuarantineStage::AddOpened, QuarantineStage::AddCopied,
                                    QuarantineStage::AddBeforeUnlink};
  for (const QuarantineStage when : stages) {
    for (const Route route : {Route::Found, Route::Path}) {
      SCOPED_TRACE(testing::Message() << "stage " << static_cast<int>(when) << ", route "
                                      << static_cast<int>(route));
      const fs::path file = make_file("touched.exe", kFound);
      const FileState found = state_of(file);
      int64_t later = found.mtime / 1'000'000'000;
      const HookGuard hook([&](QuarantineStage stage) {
        if (stage != when) return;
        // Ever later, as a loop of its owner's would set them; then back.
        for (const int64_t seconds : {later + 60, later + 120, int64_t{1}}) {
          const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
          ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        }
      });
      std::string reason;
      const std::string id = add_by(route, file, found, &reason);
      ASSERT_FALSE(id.empty()) << reason;
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
      EXPECT_EQ(read_file(payload(id)), scrambled(kFound));
      EXPECT_TRUE(store().remove(id));
    }
  }
}

TEST_F(QuarantineOwnerChanges, AFileOfAnotherSizeIsRefusedAndNothingOfItIsKept) {
  const struct {
    const char* why;
    Route route;
    QuarantineStage stage;
    off_t new_size;
    const char* reason;
  } cases[] = {
      {"found, grown before its open", Route::Found, QuarantineStage::AddResolved, kTerabyte,
       "The file's size is no longer the size that was found"},
      {"found, grown at its open", Route::Found, QuarantineStage::AddOpened, kTerabyte,
       "The file changed while it was being quarantined"},
      {"found, shrunk at its open", Route::Found, QuarantineStage::AddOpened, 1000,
       "The file changed while it was being quarantined"},
      {"scanned path, grown before its open", Route::Path, QuarantineStage::AddResolved, kTerabyte,
       "The file's size is no longer the size that was found"},
      {"scanned path, shrunk before its open", Route::Path, QuarantineStage::AddResolved, 1000,
       "The file's size is no longer the size that was found"},
      {"scanned path, grown at its open", Route::Path, QuarantineStage::AddOpened, kTerabyte,
       "The file changed while it was being quarantined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path file = make_file("grows.exe", kFound);
    const FileState found = state_of(file);

    // In a child: the size limit holds for the rest of the process.
    const std::string report = run_in_child([&] {
      Report checks;
      const HookGuard hook([&](QuarantineStage stage) {
        if (stage != c.stage) return;
        checks.expect(::truncate(file.c_str(), c.new_size) == 0, "the owner's truncate");
        checks.expect(limit_file_size(kFound.size()), "the limit on written files");
      });
      std::string reason;
      const std::string id = add_by(c.route, file, found, &reason);
      checks.expect_eq(id, std::string(), "id");
      // Another reason, "Couldn't copy the file into the quarantine", is a
      // copy that read on and was stopped by the limit.
      checks.expect_eq(reason, std::string(c.reason), "reason");
      return checks.text();
    });
    EXPECT_EQ(report, "");
    EXPECT_TRUE(names_in(files_dir()).empty());
    EXPECT_TRUE(store().list().empty());
    EXPECT_EQ(fs::file_size(file), static_cast<uintmax_t>(c.new_size)) << "left in place";
    fs::remove(file);
  }
}

}  // namespace
}  // namespace av::test
