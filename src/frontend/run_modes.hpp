#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace av {

class App;

// The run modes of the program. Each runs on the main thread after `App::start`
// and answers the process exit status; each shuts the application down itself.

/// "--update": downloads the latest signatures and says how it went.
int run_update_mode(App& app);

/// "--service": real-time protection without an interface, until SIGINT or SIGTERM.
int run_service_mode(App& app);

/// No mode option: the local server with the page, shown in the window, or in
/// the browser with "--browser" or when no window can be made.
int run_default_mode(App& app, bool browser);

/// Whether the default mode consults the updater program: "auto_update" is on
/// (a value that is not a boolean counts as on) and the process is not root.
bool updater_wanted(const nlohmann::json& settings);

/// "--scan": scans `paths` (files, and the files inside folders), prints one
/// block per scanned file and a summary, and with `quarantine` moves what it
/// finds into the quarantine. Answers 0 (nothing found), 1 (threats found) or 2
/// (scan errors without threats, or no paths).
int run_cli_scan(App& app, const std::vector<std::string>& paths, bool quarantine);

}  // namespace av
