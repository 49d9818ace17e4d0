// Reading the command line (flags, paths, ignored arguments, the two options
// that act as soon as they are reached) and the settings read before the server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/environment.hpp"
#include "frontend/command_line.hpp"
#include "frontend/run_modes.hpp"

namespace av {
namespace {

// A table of argument lists drives parse_command_line, and each row states the early exit and the
// CommandLine expected, compared field by field. A second table feeds JSON settings to
// updater_wanted, whose answer also depends on whether the test process is elevated.
struct ParseCase {
  std::vector<std::string> args;
  EarlyExit exit;
  CommandLine line;
};

// The booleans are positional, so their order must match the calls in the table: browser, scan,
// service, quarantine, update.
CommandLine flags(bool browser, bool scan, bool service, bool quarantine, bool update,
                  std::vector<std::string> paths = {}) {
  CommandLine line;
  line.browser = browser;
  line.scan = scan;
  line.service = service;
  line.quarantine = quarantine;
  line.update = update;
  line.paths = std::move(paths);
  return line;
}

TEST(CommandLine, ReadsFlagsAndPathsAndStopsAtVersionOrHelp) {
  // What precedes an early exit is kept and what follows is unread: in "--scan a --version
  // --browser b", scan and "a" are set, browser and "b" are not. Empty, unknown or differently
  // cased arguments are dropped, not taken as paths.
  const ParseCase cases[] = {
      {{}, EarlyExit::None, flags(false, false, false, false, false)},
      {{"--browser", "--scan", "--service", "--quarantine", "--update"},
       EarlyExit::None,
       flags(true, true, true, true, true)},
      {{"a", "--scan", "", "-", "-x", "--SCAN", "b c", "--"},
       EarlyExit::None,
       flags(false, true, false, false, false, {"a", "b c"})},
      {{"--scan", "a", "--version", "--browser", "b"},
       EarlyExit::Version,
       flags(false, true, false, false, false, {"a"})},
      {{"--help", "--version"}, EarlyExit::Help, flags(false, false, false, false, false)},
      {{"x", "-h"}, EarlyExit::Help, flags(false, false, false, false, false, {"x"})},
      {{"--scan=a", "-help", "--Version"},
       EarlyExit::None,
       flags(false, false, false, false, false)},
  };
  for (const ParseCase& c : cases) {
    // Fresh for each row, so no flag or path carries over.
    CommandLine line;
    EXPECT_EQ(parse_command_line(c.args, line), c.exit);
    EXPECT_EQ(line.browser, c.line.browser);
    EXPECT_EQ(line.scan, c.line.scan);
    EXPECT_EQ(line.service, c.line.service);
    EXPECT_EQ(line.quarantine, c.line.quarantine);
    EXPECT_EQ(line.update, c.line.update);
    EXPECT_EQ(line.paths, c.line.paths);
  }
}

TEST(UpdaterWanted, AutoUpdateIsReadAsABooleanDefaultingToOn) {
  const bool root = is_elevated();
  const struct {
    nlohmann::json settings;
    bool wanted_as_user;
  } cases[] = {
      {nlohmann::json::object(), true},  {{{"auto_update", true}}, true},
      {{{"auto_update", false}}, false}, {{{"auto_update", "no"}}, true},
      {{{"auto_update", 0}}, true},      {{{"auto_update", nullptr}}, true},
      {nlohmann::json::array(), true},
  };
  for (const auto& c : cases) {
    // Only a boolean false turns the updater off; "no", 0, null and a non-object count as on. In
    // an elevated process every row expects false.
    EXPECT_EQ(updater_wanted(c.settings), c.wanted_as_user && !root) << c.settings;
  }
}

}  // namespace
}  // namespace av
