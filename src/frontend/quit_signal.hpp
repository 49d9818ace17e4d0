#pragma once

#include <atomic>
#include <chrono>

/// Set by SIGINT and SIGTERM in the service and browser modes and by POST
/// "/api/quit"; never reset. Read only by the loops of those two modes.
extern std::atomic<bool> quit_requested;

/// The SIGINT and SIGTERM handler: stores true into `quit_requested`, nothing
/// else, so it is safe in signal context.
void on_quit_signal(int signal);

namespace av {

/// Installs `on_quit_signal` for SIGINT and SIGTERM.
void install_quit_handlers();

/// Sleeps in steps of `step` until `quit_requested` is set; an interrupted
/// sleep resumes for its remaining time, so the flag is seen at the end of the
/// step in which it was set.
void wait_for_quit(std::chrono::milliseconds step);

}  // namespace av
