#include "app/app.hpp"

#include "ai/detector.hpp"
#include "ai/models_dir.hpp"
#include "app/internal/app_files.hpp"
#include "foundation/environment.hpp"
#include "foundation/paths.hpp"
#include "foundation/private_folders.hpp"
#include "foundation/version.hpp"
#include "quarantine/quarantine.hpp"
#include "realtime/realtime.hpp"
#include "scan/scanner.hpp"
#include "scan/signature_db.hpp"

namespace av {
namespace {

/// Length of the recent-event list; older events are dropped.
constexpr size_t kMaxRecentEvents = 100;

}  // namespace

AppEnvironment AppEnvironment::of_process() {
  AppEnvironment environment;
  environment.data_dir = av::data_dir();
  environment.program_dir = exe_dir();
  environment.run_dir = "/run";
  environment.temp_dir = "/tmp";
  environment.elevated = is_elevated();
  return environment;
}

App::App() : App(AppEnvironment::of_process()) {}

App::App(AppEnvironment environment)
    : env(std::move(environment)),
      settings_path(env.data_dir / internal::kSettingsFile),
      signatures_path(path_str(env.data_dir / internal::kSignaturesFile)) {
  // A folder that cannot be made fails later, where it is used.
  make_private_folders(env.data_dir);
  sigdb = std::make_shared<SignatureDB>();
  detector = std::make_shared<ai::Detector>();
  scanner = std::make_shared<Scanner>(sigdb, detector);
  quarantine = std::make_shared<Quarantine>(quarantine_folder());
  realtime = std::make_shared<Realtime>(scanner, quarantine, env.data_dir);
}

App::~App() {
  try {
    shutdown();
  } catch (...) {
    // A destructor must not throw; what is left is released below.
  }
  std::lock_guard lock(ownership_mutex);
  probe_lock_handle.reset();
  lock_handle.reset();
}

void App::start(bool background_mode, bool oneshot) {
  background = background_mode;
  note_file_states();
  load_settings();
  detector->load(models_dir(env.program_dir, env.data_dir), nullptr);
  load_signatures();
  {
    std::lock_guard lock(state_mutex);
    push_scan_options_locked();
  }
  realtime->on_event = [this](const RealtimeEvent& event) { forward_event(event); };
  // Hands the monitor its folders; nothing starts before ownership is known.
  apply_monitor();
  if (oneshot) return;

  owner = acquire_realtime_lock();
  apply_realtime();
  stop_requested = false;
  maintenance_thread = std::thread([this] { maintenance(); });
}

void App::request_stop() {
  stop_requested = true;
  {
    // Taken so that the notification cannot fall between the loop's test and its wait.
    std::lock_guard lock(wait_mutex);
  }
  wake.notify_all();
}

void App::shutdown() {
  request_stop();
  if (maintenance_thread.joinable()) maintenance_thread.join();
  {
    std::lock_guard lock(scan_start_mutex);
    cancel = true;
    if (scan_thread.joinable()) scan_thread.join();
  }
  {
    std::lock_guard lock(state_mutex);
    monitor_closed = true;
  }
  // Waits for a switch in flight, then stops the monitor for good.
  apply_monitor();
  if (owner) write_status_file();
}

std::filesystem::path App::quarantine_folder() const {
  return env.data_dir / internal::kQuarantineFolder;
}

std::string App::version() { return kProgramVersion; }

void App::emit_realtime(const RealtimeEvent& event) {
  std::lock_guard lock(events_mutex);
  recent.push_front(event);
  while (recent.size() > kMaxRecentEvents) recent.pop_back();
}

void App::forward_event(const RealtimeEvent& event) { emit_realtime(event); }

}  // namespace av
