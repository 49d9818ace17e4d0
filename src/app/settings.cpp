#include "app/app.hpp"

#include "app/internal/settings_file.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/paths.hpp"
#include "realtime/realtime.hpp"
#include "scan/scanner.hpp"

namespace av {
namespace internal {
namespace {

/// Largest settings file read; a real one is a few hundred bytes.
constexpr uint64_t kMaxSettingsBytes = 16ull * 1024 * 1024;

}  // namespace

nlohmann::json read_settings_object(const std::filesystem::path& path) {
  nlohmann::json object = read_json_file(path, kMaxSettingsBytes);
  return object.is_object() ? object : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace internal

using namespace internal;

void App::load_settings() {
  nlohmann::json loaded = read_settings_object(settings_path);
  settings_json = loaded.is_object() ? std::move(loaded) : nlohmann::json::object();
  set_default(kRealtime, true);
  set_default(kAiEnabled, true);
  set_default(kScanArchives, true);
  set_default(kAutoQuarantine, true);
  set_default(kAiThreshold, kDefaultAiThreshold);
  set_default(kSchedule, kDefaultSchedule);
  set_default(kWatchPaths, nlohmann::json::array({path_str(home_dir())}));
}

void App::set_default(const std::string& key, nlohmann::json value) {
  if (!settings_json.contains(key)) settings_json[key] = std::move(value);
}

nlohmann::json App::settings() const {
  std::lock_guard lock(state_mutex);
  return settings_json;
}

void App::update_settings(const nlohmann::json& update) { merge_settings(update, nullptr); }

void App::set_realtime(bool on) { update_settings({{kRealtime, on}}); }

void App::save_settings() { write_file(settings_path, json_text(settings_json, 2)); }

bool App::merge_settings(const nlohmann::json& update, const nlohmann::json* unchanged_file) {
  std::lock_guard lock(state_mutex);
  // Only an object's members are merged: an array's items would come out
  // under the keys "0", "1", ...
  if (update.is_object()) {
    for (const auto& [key, value] : update.items()) settings_json[key] = value;
  }
  // A file that already holds the merged object is not written again: two
  // processes sharing the folder would otherwise take turns rewriting it.
  const bool save = !unchanged_file || *unchanged_file != settings_json;
  if (save) save_settings();
  push_settings_locked();
  start_or_stop_monitor_locked();
  return save;
}

void App::push_settings_locked() {
  {
    std::lock_guard scanner_lock(scanner->mutex);
    ScanOptions& options = scanner->options;
    options.ai_enabled = json_bool(settings_json, kAiEnabled, true);
    options.scan_archives = json_bool(settings_json, kScanArchives, true);
    options.malware_threshold = json_number(settings_json, kAiThreshold, kDefaultAiThreshold);
    ++scanner->generation;
    scanner->cache.clear();
  }
  realtime->auto_quarantine = json_bool(settings_json, kAutoQuarantine, true);
  realtime->set_watch_paths(json_strings(settings_json, kWatchPaths, {}));
}

void App::start_or_stop_monitor_locked() {
  if (owner && json_bool(settings_json, kRealtime, true)) {
    if (!realtime->running) realtime->start();
  } else if (realtime->running) {
    realtime->stop();
  }
}

}  // namespace av
