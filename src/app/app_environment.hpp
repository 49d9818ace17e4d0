#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace av {

/// The maintenance loop's clock and periods (milliseconds). The defaults are
/// the product's; tests shorten them and drive the clock by hand.
struct MaintenanceTiming {
  /// Sleep between two ticks (steady clock).
  std::chrono::milliseconds tick{5'000};
  /// A process that is not the owner retries the lock this often.
  int64_t ownership_retry = 30'000;
  /// The owner rewrites its status file this often.
  int64_t status_write = 10'000;
  /// The first automatic signature update, after the loop began.
  int64_t first_update = 120'000;
  /// Later automatic updates.
  int64_t update_period = 21'600'000;
  /// Schedule periods: "daily", and every other value but "off".
  int64_t daily = 86'400'000;
  int64_t weekly = 604'800'000;
  /// Milliseconds since the Unix epoch; `av::now_ms` when empty.
  std::function<int64_t()> clock;
  /// Called at the end of every tick; lets a test wait for ticks instead of time.
  std::function<void()> after_tick;
  /// Called when a reload has read the settings file and not merged it yet;
  /// lets a test change the settings in between.
  std::function<void()> after_settings_read;
  /// Called when a reload has merged the settings file (and written the
  /// merged object back where it differed), before the monitor follows; lets
  /// a test replace the file right after that save.
  std::function<void()> after_settings_saved;
  /// Called on the update thread when an automatic update has ended; lets a
  /// test replace the feed right after the update installed it.
  std::function<void()> after_update;
};

/// Where an application object keeps and finds its files, and whether it acts
/// as root. `of_process` describes this process; tests point an object at
/// temporary folders so that several can run side by side in one process.
struct AppEnvironment {
  /// Settings, signature feed, quarantine, and a user's lock and status file.
  std::filesystem::path data_dir;
  /// The program folder: second feed candidate and first models folder.
  std::filesystem::path program_dir;
  /// Folder of root's lock files and status file, probed by user processes.
  std::filesystem::path run_dir;
  /// The system's temporary folder, a root of quick and scheduled scans.
  std::filesystem::path temp_dir;
  /// Acts as root: takes the lock and writes the status file in `run_dir`.
  bool elevated = false;
  MaintenanceTiming timing;

  /// The data folder, program folder, "/run", "/tmp" and the effective user
  /// of this process.
  static AppEnvironment of_process();
};

}  // namespace av
