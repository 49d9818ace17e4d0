#include "app/app.hpp"

#include "app/internal/app_texts.hpp"
#include "app/internal/app_files.hpp"
#include "app/internal/settings_file.hpp"
#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "foundation/paths.hpp"
#include "foundation/reason.hpp"
#include "realtime/realtime.hpp"
#include "scan/scanner.hpp"

namespace av {
namespace internal {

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

bool App::update_settings(const nlohmann::json& update, std::string* error) {
  if (!merge_settings(update, nullptr, nullptr, error)) return false;
  apply_monitor();
  return true;
}

bool App::set_realtime(bool on, std::string* error) {
  return update_settings({{kRealtime, on}}, error);
}

bool App::merge_settings(const nlohmann::json& update, const SettingsFile* file,
                         std::optional<FileState>* saved, std::string* error) {
  std::lock_guard lock(state_mutex);
  // Every rewrite of this process happens under this lock, so the state
  // compared here tells whether the read content is still the file's.
  if (file && internal::file_state(settings_path) != file->state) return false;
  nlohmann::json merged = settings_json;
  // Only an object's members are merged: an array's items would come out
  // under the keys "0", "1", ...
  if (update.is_object()) {
    for (const auto& [key, value] : update.items()) merged[key] = value;
  }
  // A file the reader refuses would silently bring back every default at
  // the next start, so such an update is refused whole instead.
  const std::string text = json_text(merged, 2);
  if (text.size() > kMaxSettingsBytes) return fail(error, std::string(kSettingsTooLarge));
  // A file that already holds the merged object is not written again: two
  // processes sharing the folder would otherwise take turns rewriting it.
  if (!file || file->object != merged) {
    // Settings in force but not saved would be lost at the next start without
    // a word, so an update that cannot be saved changes nothing.
    WriteReport report;
    if (!write_file(settings_path, text, {}, &report)) {
      return fail(error, std::string(kSettingsNotSaved) + path_str(settings_path) + " (" +
                             report.error + ").");
    }
    if (saved) *saved = report.state;
  }
  settings_json = std::move(merged);
  push_scan_options_locked();
  return true;
}

void App::push_scan_options_locked() {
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
}

}  // namespace av
