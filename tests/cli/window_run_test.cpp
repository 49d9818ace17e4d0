// The desktop window as users meet it: shown on a virtual X display, looked at
// with the X utilities, closed as a window manager would close it; and the
// browser fallback when there is no display or the display goes away.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cli/program_fixture.hpp"
#include "foundation/process.hpp"
#include "support/signal_ready.hpp"
#include "support/virtual_display.hpp"

namespace av::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// How long the program may take to show its window, or to render the page:
/// WebKit's first start on a fresh machine with two busy cores took over 20 s.
constexpr auto kShowTimeout = 60s;
constexpr auto kPollInterval = 100ms;

/// The program's top-level window as xwininfo describes it.
struct ShownWindow {
  std::string id;
  int width = 0;
  int height = 0;
};

/// Standard output of a tool, or nothing when it fails.
std::optional<std::string> tool_output(const std::vector<std::string>& argv) {
  std::string out;
  if (run_process(argv, &out, nullptr) != 0) return std::nullopt;
  return out;
}

std::optional<ShownWindow> find_window(const std::string& display) {
  const auto info = tool_output({"xwininfo", "-display", display, "-name", "Corvelane Antivirus"});
  std::smatch id, width, height;
  if (!info || !std::regex_search(*info, id, std::regex("Window id: (0x[0-9a-f]+)")) ||
      !std::regex_search(*info, width, std::regex("Width: ([0-9]+)")) ||
      !std::regex_search(*info, height, std::regex("Height: ([0-9]+)"))) {
    return std::nullopt;
  }
  return ShownWindow{id[1], std::stoi(width[1]), std::stoi(height[1])};
}

std::optional<ShownWindow> wait_for_window(const std::string& display) {
  const auto deadline = std::chrono::steady_clock::now() + kShowTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto window = find_window(display)) return window;
    std::this_thread::sleep_for(kPollInterval);
  }
  return std::nullopt;
}

/// Takes screenshots of the window into `file` until it shows more than one
/// colour (an unpainted view, like an empty document, is a single one); the
/// number of colours of the last screenshot.
int screenshot_until_drawn(const std::string& display, const std::string& id,
                           const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + kShowTimeout;
  int colours = 0;
  while (colours <= 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPollInterval);
    if (!tool_output({"import", "-display", display, "-window", id, file.string()})) continue;
    const auto count = tool_output({"convert", file.string(), "-format", "%k", "info:"});
    colours = count ? std::stoi(*count) : 0;
  }
  return colours;
}

class WindowRun : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    write_settings({{"ai_enabled", false}, {"realtime", false}, {"auto_update", false}});
    // A desktop opener that does nothing: the fallback must not start a browser here.
    write_stub("xdg-open", "exit 0\n");
  }

  /// The program in the default mode, on `display` when it is not empty.
  ProcessOptions desktop_run(const std::string& display, bool unprivileged) {
    ProcessOptions options = program_run({}, unprivileged);
    if (!display.empty()) options.env->push_back("DISPLAY=" + display);
    return options;
  }

  /// Waits for the browser fallback's two lines and ends the program with
  /// SIGINT; its exit status.
  static int end_browser_fallback(CapturedProcess& program) {
    EXPECT_TRUE(program.wait_for_output("Press Ctrl+C to quit.\n", 15s)) << program.err();
    EXPECT_TRUE(printed_address(program.out())) << program.out();
    EXPECT_TRUE(wait_until_caught(program.pid(), SIGINT, 10s));
    program.send_signal(SIGINT);
    return program.wait(10s);
  }
};

class WindowShown : public WindowRun, public ::testing::WithParamInterface<bool> {};

TEST_P(WindowShown, ShowsThePageUntilTheUserClosesIt) {
  const bool unprivileged = GetParam();
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  CapturedProcess program(desktop_run(display.name(), unprivileged));

  const std::optional<ShownWindow> window = wait_for_window(display.name());
  ASSERT_TRUE(window) << program.err();
  EXPECT_EQ(window->width, 1180);
  EXPECT_EQ(window->height, 780);
  const auto hints = tool_output({"xprop", "-display", display.name(), "-id", window->id,
                                  "WM_NORMAL_HINTS"});
  ASSERT_TRUE(hints);
  EXPECT_NE(hints->find("program specified minimum size: 900 by 600"), std::string::npos)
      << *hints;

  EXPECT_GT(screenshot_until_drawn(display.name(), window->id, root / "window.png"), 1)
      << "the page was not drawn";

  ASSERT_TRUE(tool_output({AV_X11_CLOSE_WINDOW, display.name(), window->id}));
  EXPECT_EQ(program.wait(15s), 0) << program.err();
  EXPECT_EQ(program.out(), "");
  EXPECT_EQ(program.err().find("Window unavailable"), std::string::npos) << program.err();
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsNobody, WindowShown, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Unprivileged" : "Root");
                         });

TEST_F(WindowRun, WithoutADisplayTheBrowserOpensInstead) {
  CapturedProcess program(desktop_run("", true));
  EXPECT_EQ(end_browser_fallback(program), 0);
  EXPECT_EQ(program.err(),
            "Window unavailable (no display could be opened), opening in the browser instead.\n");
}

TEST_F(WindowRun, ADisplayThatGoesAwayLeavesTheProgramInTheBrowser) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty());
  CapturedProcess program(desktop_run(display.name(), true));
  ASSERT_TRUE(wait_for_window(display.name())) << program.err();

  display.end();
  EXPECT_EQ(end_browser_fallback(program), 0);
  EXPECT_NE(program.err().find("Window unavailable (the connection to the display was lost), "
                               "opening in the browser instead.\n"),
            std::string::npos)
      << program.err();
}

}  // namespace
}  // namespace av::test
