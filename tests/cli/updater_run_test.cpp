// The updater program beside the executable, as the desktop mode consults it.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/program_fixture.hpp"
#include "support/signal_ready.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stub is written under this name in `stubs` and then moved to `bin`; the expected record at
// the end of the test spells the same name out again.
constexpr char kUpdaterName[] = "CorvelaneUpdater";

// `consulted` is an expectation, not an input: it says whether the stub should have run at all.
struct Case {
  const char* name;
  bool auto_update;
  bool unprivileged;
  int updater_status;
  bool consulted;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the bytes
// of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class UpdaterRun : public ProgramTest, public ::testing::WithParamInterface<Case> {};

TEST_P(UpdaterRun, IsConsultedOnlyWhenAllowedAndTakesOverOn42) {
  const Case& c = GetParam();
  write_settings({{"ai_enabled", false}, {"realtime", false}, {"auto_update", c.auto_update}});
  write_stub("xdg-open", "exit 0\n");
  // The stub records its arguments (its own path first) and talks on both
  // streams, which the program must not pass on. The program waits for it, so
  // the record is complete once the program goes on or ends.
  const fs::path record = root / "updater-args";
  write_stub(kUpdaterName, "printf '%s\\n' \"$0\" \"$@\" > \"" + record.string() +
                              "\"\necho updater out\necho updater err >&2\nexit " +
                              std::to_string(c.updater_status) + "\n");
  // Only the copy in `bin`, beside the executable, remains after the move.
  fs::rename(stubs / kUpdaterName, bin / kUpdaterName);

  CapturedProcess program(program_run({"--browser"}, c.unprivileged));
  const bool took_over = c.consulted && c.updater_status == 42;
  if (took_over) {
    EXPECT_EQ(program.wait(15s), 0);
    EXPECT_EQ(program.out(), "");
    EXPECT_EQ(program.err(), "");
  } else {
    EXPECT_TRUE(program.wait_for_output("Press Ctrl+C to quit.\n", 15s)) << program.err();
    EXPECT_EQ(program.out().find("updater"), std::string::npos) << program.out();
    // Before a handler is installed, SIGINT would kill the process by default and the exit status
    // would not be 0.
    EXPECT_TRUE(wait_until_caught(program.pid(), SIGINT, 10s));
    program.send_signal(SIGINT);
    EXPECT_EQ(program.wait(10s), 0) << program.err();
    EXPECT_EQ(program.err(), "");
  }

  // The program has ended by now, so a missing record proves that the stub never ran.
  if (!c.consulted) {
    EXPECT_FALSE(fs::exists(record));
    return;
  }
  // Links in the path are resolved, since the record is compared as exact text.
  const std::string folder = fs::canonical(bin).string();
  EXPECT_EQ(read_file(record), folder + "/CorvelaneUpdater\n--product\nantivirus\n--version\n"
                                        "1.0.7\n--executable\n" +
                                   folder + "/corvelane-antivirus\n--updates-until\n0\n");
}

// Status 43 shows that not every non-zero status takes over. The skipped cases keep 42, so an
// updater run by mistake would end the program early and fail the test.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterRun,
    ::testing::Values(Case{"TakesOverWith42", true, true, 42, true},
                      Case{"CarriesOnAfter0", true, true, 0, true},
                      Case{"CarriesOnAfter43", true, true, 43, true},
                      Case{"SkippedWhenAutoUpdateIsOff", false, true, 42, false},
                      Case{"SkippedForRoot", true, false, 42, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace av::test
