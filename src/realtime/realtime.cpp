#include "realtime/realtime.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>

#include "foundation/paths.hpp"
#include "foundation/reason.hpp"
#include "realtime/internal/descriptor_budget.hpp"
#include "realtime/internal/lease_break.hpp"
#include "realtime/internal/pending_queue.hpp"
#include "realtime/internal/reporter_pool.hpp"

namespace av {
namespace {

/// How long `start` waits for the monitor to choose between fanotify and
/// inotify and, for inotify, to watch the folders: a few system calls, or a
/// walk of the watch folders that only a very large tree makes longer.
constexpr std::chrono::seconds kModeChoiceWait{5};

/// The text of `folder` with links resolved, when that differs from its text
/// as given: queued paths name folders with their links resolved (the kernel's
/// names, and the inotify monitor's resolved watch folders).
std::string resolved_unless_same(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, ec);
  if (ec || resolved == folder) return {};
  return path_str(resolved);
}

}  // namespace

Realtime::Realtime(std::shared_ptr<Scanner> scanner, std::shared_ptr<Quarantine> quarantine,
                   const std::filesystem::path& data_folder)
    : scanner(std::move(scanner)),
      quarantine(std::move(quarantine)),
      pending(std::make_unique<internal::PendingQueue>()),
      reporters_(std::make_shared<internal::ReporterPool>()),
      lease_retry_ms_(internal::lease_retry_ms()),
      data_folder_(path_str(data_folder)),
      data_folder_resolved_(resolved_unless_same(data_folder)) {}

Realtime::~Realtime() {
  stop();
  reporters_->wait_idle();
}

bool Realtime::start(std::string* error) {
  std::lock_guard life(lifecycle_mutex);
  if (running) return true;
  internal::raise_descriptor_limit();
  {
    std::lock_guard lock(queue_mutex);
    pending->clear();
  }
  cancel_scans_ = false;
  running = true;
  try {
    worker_thread = std::thread([this] { worker(); });
    long_scan_thread = std::thread([this] { long_scan_worker(); });
    sweep_thread = std::thread([this] { sweeper(); });
    start_monitor();
  } catch (const std::exception& e) {
    // No thread could be made (out of memory or of threads): nothing runs.
    halt();
    return fail(error, std::string("Real-time protection could not start: ") + e.what());
  }
  return true;
}

void Realtime::stop() {
  std::lock_guard life(lifecycle_mutex);
  if (!running) return;
  halt();
}

void Realtime::halt() {
  running = false;
  cancel_scans_ = true;
  stop_monitor();
  {
    // Taken so that no lane can miss the wake-up between its test of
    // `running` and its wait.
    std::lock_guard lock(queue_mutex);
  }
  queue_cv.notify_all();
  for (std::thread* lane : {&worker_thread, &long_scan_thread, &sweep_thread}) {
    if (lane->joinable()) lane->join();
  }
  {
    std::lock_guard lock(queue_mutex);
    pending->clear();
  }
  // Reporting threads use this object, its store and its callback.
  reporters_->wait_idle();
}

bool Realtime::in_data_folder(const std::string& path) const {
  // By text, with no separator required after it (the data folder's own
  // siblings such as "data-old" count too).
  return (!data_folder_.empty() && path.starts_with(data_folder_)) ||
         (!data_folder_resolved_.empty() && path.starts_with(data_folder_resolved_));
}

std::string Realtime::mode() const {
  if (!running || !watching_) return "off";
  return blocking ? "block" : "watch";
}

void Realtime::set_watch_paths(const std::vector<std::string>& paths) {
  std::lock_guard life(lifecycle_mutex);
  {
    std::lock_guard lock(watch_mutex);
    if (watch_paths == paths) return;
    watch_paths = paths;
  }
  if (!running || !uses_inotify_) return;
  stop_monitor();
  try {
    start_monitor();
  } catch (const std::exception&) {
    // No new monitor thread: the worker goes on, and the next start makes one.
  }
}

RealtimeCounters Realtime::counters() const {
  RealtimeCounters counts;
  counts.kernel_overflows = kernel_overflows_;
  std::lock_guard lock(queue_mutex);
  counts.paths_past_cap = pending->paths_past_cap();
  counts.rescans = pending->rescans_taken();
  return counts;
}

void Realtime::start_monitor() {
  stop_fd.reset(::eventfd(0, EFD_CLOEXEC));
  monitor_quit_ = false;
  {
    std::lock_guard lock(mode_mutex);
    mode_chosen_ = false;
  }
  monitor_thread = std::thread([this] { run_linux(); });
  std::unique_lock lock(mode_mutex);
  mode_cv.wait_for(lock, kModeChoiceWait, [&] { return mode_chosen_; });
}

void Realtime::stop_monitor() {
  monitor_quit_ = true;
  if (stop_fd.valid()) {
    const uint64_t one = 1;
    // Without the event descriptor the monitor notices at its next poll timeout.
    [[maybe_unused]] const ssize_t written = ::write(stop_fd.get(), &one, sizeof one);
  }
  if (monitor_thread.joinable()) monitor_thread.join();
  stop_fd.reset();
}

void Realtime::announce_mode() {
  std::lock_guard lock(mode_mutex);
  mode_chosen_ = true;
  mode_cv.notify_all();
}

}  // namespace av
