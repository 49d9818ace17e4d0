#include "frontend/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "frontend/internal/display_loss.hpp"
#include "frontend/page_origin.hpp"

namespace av {
namespace {

/// What the signal handlers of one shown window share with `show_window`.
struct WindowRun {
  std::string page_url;
  /// The top-level window until it is destroyed.
  GtkWidget* window = nullptr;
  /// Why the window stopped working; empty when the user closed it.
  std::string failure;
  /// The pending close after a failure, 0 when none is pending.
  guint close_source = 0;
};

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  const auto* run = static_cast<const WindowRun*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && same_origin(run->page_url, uri)) return FALSE;  // WebKit's default: load it
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // A link or script asking for a window of its own: the page has one window.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

gboolean close_failed_window(gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  run->close_source = 0;
  if (run->window) gtk_widget_destroy(run->window);
  return G_SOURCE_REMOVE;
}

/// A renderer that crashed, or could not start at all, leaves an empty window
/// that nothing can bring back: close it and report why, so that the page
/// opens in the browser instead. The view still works on the signal after its
/// handlers return, so it is destroyed from the main loop afterwards.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* run = static_cast<WindowRun*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !run->window) return;
  run->failure = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                     ? "the page renderer ran out of memory"
                     : "the page renderer stopped";
  if (run->close_source == 0) run->close_source = g_idle_add(close_failed_window, run);
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  static_cast<WindowRun*>(data)->window = nullptr;
  gtk_main_quit();
}

/// Starts GTK once per process. GTK would otherwise set the process locale
/// from the environment, which changes how the other threads format and read
/// numbers while they run.
bool start_gtk() {
  static bool locale_kept = false;
  if (!locale_kept) {
    gtk_disable_setlocale();
    locale_kept = true;
  }
  if (!gtk_init_check(nullptr, nullptr)) return false;
  survive_display_loss(gdk_display_get_default());
  return true;
}

}  // namespace

void show_window(const std::string& page_url) {
  if (!same_origin(page_url, page_url)) throw WindowError("the page address has no origin");
  if (!start_gtk()) throw WindowError("no display could be opened");
  if (display_lost()) throw WindowError("the connection to the display was lost");

  WindowRun run;
  run.page_url = page_url;
  run.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(run.window), kWindowTitle);
  gtk_window_set_default_size(GTK_WINDOW(run.window), kWindowWidth, kWindowHeight);
  GdkGeometry minimum{};
  minimum.min_width = kWindowMinWidth;
  minimum.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(run.window), nullptr, &minimum, GDK_HINT_MIN_SIZE);

  GtkWidget* view = webkit_web_view_new();
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                              FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &run);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &run);
  gtk_container_add(GTK_CONTAINER(run.window), view);
  g_signal_connect(run.window, "destroy", G_CALLBACK(on_window_destroyed), &run);

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_url.c_str());
  gtk_widget_show_all(run.window);
  gtk_main();  // returns once the window is destroyed, or the display is lost
  if (run.close_source != 0) g_source_remove(run.close_source);

  if (run.window) {
    // The display went away under the window: nothing more can be done with
    // it, and its handlers must not outlive `run`.
    g_signal_handlers_disconnect_by_data(view, &run);
    g_signal_handlers_disconnect_by_data(run.window, &run);
    throw WindowError("the connection to the display was lost");
  }
  if (!run.failure.empty()) throw WindowError(run.failure);
}

}  // namespace av
