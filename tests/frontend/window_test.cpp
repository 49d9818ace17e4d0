#include "frontend/window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "frontend/page_origin.hpp"
#include "support/loopback_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/virtual_display.hpp"

namespace {

using av::test::HttpReply;
using av::test::LoopbackHttpServer;
using av::test::ScopedEnv;
using av::test::TempDir;
using av::test::VirtualDisplay;

/// How long one shown window may take before the watch closes it.
constexpr auto kWindowDeadline = std::chrono::seconds(30);
/// How often the watch looks at the window.
constexpr unsigned kWatchIntervalMs = 50;

/// Points GTK at `display` only, with its own home and runtime folders.
class DisplayEnvironment {
 public:
  explicit DisplayEnvironment(std::optional<std::string> display)
      : display_("DISPLAY", std::move(display)),
        wayland_("WAYLAND_DISPLAY", std::nullopt),
        runtime_("XDG_RUNTIME_DIR", runtime_dir_.path().string()),
        home_("HOME", home_dir_.path().string()) {}

 private:
  TempDir runtime_dir_;
  TempDir home_dir_;
  ScopedEnv display_;
  ScopedEnv wayland_;
  ScopedEnv runtime_;
  ScopedEnv home_;
};

/// GTK keeps the first display it opens for the rest of the process, and
/// WebKit its first data folders, so the window tests of one process share
/// one virtual display and one environment; both end with the process.
struct SharedDisplay {
  VirtualDisplay display;
  DisplayEnvironment environment{display.name()};
};

const SharedDisplay& shared_display() {
  static SharedDisplay shared;
  return shared;
}

/// Calls `step` with the shown window and its view every few milliseconds on
/// the GTK main loop; once it answers true, or the deadline passes, the window
/// is closed as a window manager would close it.
class WindowWatch {
 public:
  using Step = std::function<bool(GtkWindow*, WebKitWebView*)>;

  explicit WindowWatch(Step step)
      : step_(std::move(step)), deadline_(std::chrono::steady_clock::now() + kWindowDeadline) {
    source_ = g_timeout_add(kWatchIntervalMs, &WindowWatch::tick, this);
  }
  ~WindowWatch() {
    if (source_ != 0) g_source_remove(source_);
  }
  WindowWatch(const WindowWatch&) = delete;
  WindowWatch& operator=(const WindowWatch&) = delete;

  bool timed_out() const { return timed_out_; }

 private:
  static gboolean tick(gpointer data) {
    auto* self = static_cast<WindowWatch*>(data);
    GtkWindow* window = shown_window();
    if (!window) return G_SOURCE_CONTINUE;
    auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
    const bool done = self->step_(window, view);
    self->timed_out_ = !done && std::chrono::steady_clock::now() > self->deadline_;
    if (!done && !self->timed_out_) return G_SOURCE_CONTINUE;
    self->source_ = 0;
    gtk_window_close(window);
    return G_SOURCE_REMOVE;
  }

  static GtkWindow* shown_window() {
    GList* all = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* item = all; item; item = item->next) {
      auto* window = GTK_WINDOW(item->data);
      const char* title = gtk_window_get_title(window);
      if (title && std::string(title) == av::kWindowTitle) found = window;
    }
    g_list_free(all);
    return found;
  }

  Step step_;
  std::chrono::steady_clock::time_point deadline_;
  guint source_ = 0;
  bool timed_out_ = false;
};

bool received(const LoopbackHttpServer& server, const std::string& path) {
  for (const std::string& head : server.requests()) {
    if (head.starts_with("GET " + path + " ")) return true;
  }
  return false;
}

/// The pids of this process's children whose command name starts with `name`.
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may itself hold spaces and parentheses.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    int ppid = 0;
    char state = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == ::getpid() && comm.starts_with(name)) found.push_back(std::stoi(line));
  }
  return found;
}

TEST(Window, WithoutADisplayThrowsAndTheProcessGoesOn) {
  if (gdk_display_get_default()) GTEST_SKIP() << "GTK already holds a display in this process";
  const std::optional<std::string> displays[] = {std::nullopt, ":65000"};
  for (const auto& display : displays) {
    DisplayEnvironment environment(display);
    try {
      av::show_window("http://127.0.0.1:41234/?t=abc");
      ADD_FAILURE() << "no error for display " << display.value_or("(unset)");
    } catch (const av::WindowError& error) {
      EXPECT_STREQ(error.what(), "no display could be opened");
    }
  }
}

TEST(Window, AnAddressWithoutAnOriginThrows) {
  EXPECT_THROW(av::show_window("about:blank"), av::WindowError);
  EXPECT_THROW(av::show_window(""), av::WindowError);
}

TEST(Window, ShowsThePageAndStaysOnItsOrigin) {
  ASSERT_FALSE(shared_display().display.name().empty());

  LoopbackHttpServer elsewhere({{"/popup", {200, "popup", "", false}},
                                {"/away", {200, "away", "", false}},
                                {"/redirected", {200, "redirected", "", false}}});
  const std::string other = "http://127.0.0.1:" + std::to_string(elsewhere.port());
  // The page tries a new window and a plain navigation to another origin, then
  // a same-origin address that redirects there.
  LoopbackHttpServer page(
      {{"/?t=abc", {200, "<!doctype html><title>page</title><script>window.open('" + other +
                       "/popup'); location.href = '" + other +
                       "/away'; setTimeout(function () { location.href = '/hop'; }, 100);"
                       "</script><p>page</p>",
                   "", false}},
       {"/hop", {302, "", other + "/redirected", false}}});
  const std::string page_url = page.url("/?t=abc");

  std::string title, shown_uri;
  int width = 0, height = 0;
  bool developer_extras = true;
  WindowWatch watch([&](GtkWindow* window, WebKitWebView* view) {
    if (!received(page, "/hop") || webkit_web_view_is_loading(view)) return false;
    title = gtk_window_get_title(window);
    gtk_window_get_size(window, &width, &height);
    developer_extras =
        webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view));
    const char* uri = webkit_web_view_get_uri(view);
    shown_uri = uri ? uri : "";
    return true;
  });
  EXPECT_NO_THROW(av::show_window(page_url));

  EXPECT_FALSE(watch.timed_out());
  EXPECT_TRUE(received(page, "/?t=abc"));
  EXPECT_EQ(elsewhere.requests(), std::vector<std::string>{});
  EXPECT_TRUE(av::same_origin(page_url, shown_uri)) << shown_uri;
  EXPECT_EQ(title, "Corvelane Antivirus");
  EXPECT_EQ(width, 1180);
  EXPECT_EQ(height, 780);
  EXPECT_FALSE(developer_extras);
}

TEST(Window, ARendererThatStopsEndsTheWindowWithAnError) {
  ASSERT_FALSE(shared_display().display.name().empty());
  LoopbackHttpServer page({{"/", {200, "<!doctype html><p>page</p>", "", false}}});

  std::vector<pid_t> killed;
  WindowWatch watch([&](GtkWindow*, WebKitWebView* view) {
    if (killed.empty() && received(page, "/") && !webkit_web_view_is_loading(view)) {
      // The command name is cut to 15 characters by the kernel.
      killed = children_named("WebKitWebProces");
      for (pid_t pid : killed) ::kill(pid, SIGKILL);
    }
    return false;  // the window must end by itself
  });
  try {
    av::show_window(page.url("/"));
    ADD_FAILURE() << "the window ended without an error";
  } catch (const av::WindowError& error) {
    EXPECT_STREQ(error.what(), "the page renderer stopped");
  }
  EXPECT_FALSE(killed.empty());
  EXPECT_FALSE(watch.timed_out());
}

}  // namespace
