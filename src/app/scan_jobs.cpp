#include "app/app.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "app/internal/app_files.hpp"
#include "app/internal/app_texts.hpp"
#include "app/internal/documents.hpp"
#include "app/internal/settings_file.hpp"
#include "app/scan_walk.hpp"
#include "foundation/environment.hpp"
#include "foundation/identifiers.hpp"
#include "foundation/json.hpp"
#include "foundation/paths.hpp"
#include "quarantine/quarantine.hpp"
#include "scan/scanner.hpp"

namespace av {
namespace {

/// Error records kept as samples; later ones are only counted.
constexpr size_t kMaxErrorSamples = 20;

constexpr char kScanning[] = "scanning";
constexpr char kCustom[] = "custom";
constexpr char kScheduled[] = "scheduled";
constexpr char kQuick[] = "quick";

}  // namespace

std::vector<std::string> App::default_scan_roots(const std::string& type,
                                                 const std::vector<std::string>& paths) const {
  if (type == kCustom) return paths;
  if (type != kQuick && type != kScheduled) return {"/"};
  const std::filesystem::path home = home_dir();
  std::vector<std::string> roots = {path_str(home / "Downloads"), path_str(env.temp_dir),
                                    path_str(home / ".local" / "share")};
  if (auto runtime = get_env("XDG_RUNTIME_DIR")) roots.push_back(*runtime);
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  return roots;
}

std::string App::start_scan(const std::string& type, const std::vector<std::string>& paths) {
  return start_scan_job(type, paths, nullptr);
}

std::string App::start_scan_job(const std::string& type, const std::vector<std::string>& paths,
                                bool* started) {
  if (started) *started = false;
  std::lock_guard start_lock(scan_start_mutex);
  {
    std::lock_guard lock(state_mutex);
    if (progress.state == kScanning) return progress.id;
  }
  // The last job has ended; its thread takes `state_mutex` for its final
  // update, so it is joined without that mutex.
  if (scan_thread.joinable()) scan_thread.join();
  cancel = false;
  const std::string id = random_hex(8);
  std::vector<std::string> roots = default_scan_roots(type, paths);
  {
    std::lock_guard lock(state_mutex);
    progress = ScanProgress{};
    progress.id = id;
    progress.type = type;
    progress.state = kScanning;
    progress.started = now_ms();
  }
  try {
    scan_thread = std::thread(&App::scan_worker, this, id, type, std::move(roots));
  } catch (const std::system_error& e) {
    // No thread to end the job: end it here, or no scan could start again.
    record_error({}, std::string(internal::kScanStopped) + e.what());
    std::lock_guard lock(state_mutex);
    progress.state = "done";
    progress.finished = now_ms();
    return id;
  }
  if (started) *started = true;
  return id;
}

void App::cancel_scan() { cancel = true; }

nlohmann::json App::scan_status() const {
  std::lock_guard lock(state_mutex);
  return internal::progress_to_json(progress);
}

void App::scan_worker(std::string, std::string type, std::vector<std::string> roots) {
  // Whatever goes wrong, the job must end: a record left "scanning" would
  // refuse every later scan.
  try {
    walk_roots(type, roots);
    if (type == kScheduled) report_scheduled_finds();
  } catch (const std::exception& e) {
    try {
      record_error({}, std::string(internal::kScanStopped) + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      record_error({}, std::string(internal::kScanStopped) + "unknown error");
    } catch (...) {
    }
  }
  std::lock_guard lock(state_mutex);
  progress.state = cancel ? "cancelled" : "done";
  progress.finished = now_ms();
  progress.current.clear();
}

void App::walk_roots(const std::string& type, const std::vector<std::string>& roots) {
  if (roots.empty()) {
    record_error({}, std::string(internal::kNoPaths));
    return;
  }
  const ScanWalkOptions options{
      .custom = type == kCustom,
      .sorted = false,
      .quarantine_text = path_str(quarantine_folder()),
      .cancel = &cancel,
  };
  ScanWalkHandlers handlers;
  handlers.on_file = [this](const std::filesystem::path& file, int handle, bool in_folder) {
    if (in_folder) {
      std::lock_guard lock(state_mutex);
      progress.current = path_str(file);
    }
    Threat result = scanner->scan_handle(handle, file, &cancel);
    if (cancel && result.verdict == Verdict::Error) {
      // A read cut short by the cancel says nothing about the file: it counts
      // as handed over, not as an error the user should look into.
      Threat handed_over;
      handed_over.path = std::move(result.path);
      result = std::move(handed_over);
    }
    record_result(result);
  };
  handlers.on_error = [this](const std::string& path, const std::string& message) {
    record_error(path, message);
  };
  for (const std::string& root : roots) {
    if (cancel) break;
    walk_scan_root(root, options, handlers);
  }
}

void App::report_scheduled_finds() {
  std::vector<Threat> found;
  bool auto_quarantine = true;
  {
    std::lock_guard lock(state_mutex);
    found = progress.found;
    auto_quarantine = json_bool(settings_json, internal::kAutoQuarantine, true);
  }
  for (const Threat& threat : found) {
    RealtimeEvent event{.path = threat.path, .threat = threat};
    // Suspicious finds are reported but left in place. The store takes the
    // file the walk read, or nothing: the path may lead elsewhere by now.
    // After a cancel (a stop of the service among them) the finds left are
    // only reported: each add costs a few syncs, and thousands of them would
    // hold the stop up, as would the copy of a large one, which the cancel
    // ends too.
    if (auto_quarantine && threat.verdict == Verdict::Malware && !cancel) {
      event.quarantined = !quarantine->add(u8path(threat.path), threat, nullptr, &cancel).empty();
    }
    emit_realtime(event);
  }
}

void App::record_result(const Threat& threat) {
  std::lock_guard lock(state_mutex);
  ++progress.scanned;
  progress.current = threat.path;
  if (is_threat(threat)) {
    ++progress.threats;
    progress.found.push_back(threat);
  }
  if (threat.verdict == Verdict::Error || threat.incomplete) {
    ++progress.errors;
    if (progress.error_samples.size() < kMaxErrorSamples) progress.error_samples.push_back(threat);
  }
}

void App::record_error(const std::string& path, const std::string& message) {
  Threat error;
  error.path = path;
  error.verdict = Verdict::Error;
  error.detail = message;
  std::lock_guard lock(state_mutex);
  ++progress.errors;
  if (progress.error_samples.size() < kMaxErrorSamples) progress.error_samples.push_back(error);
}

}  // namespace av
