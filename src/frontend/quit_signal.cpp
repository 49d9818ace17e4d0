/*
 * Turns SIGINT and SIGTERM into a flag that a sleeping loop polls, leaving shutdown to the caller.
 */
#include "frontend/quit_signal.hpp"

#include <signal.h>

#include <cstring>
#include <thread>

std::atomic<bool> quit_requested{false};

void on_quit_signal(int) { quit_requested.exchange(true); }

namespace av {

void install_quit_handlers() {
  struct sigaction action;
  // Zeroing leaves `sa_flags` without SA_RESTART, so a blocking call that a signal interrupts can
  // fail with EINTR.
  std::memset(&action, 0, sizeof action);
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void wait_for_quit(std::chrono::milliseconds step) {
  // sleep_for resumes a sleep that a signal interrupted.
  while (!quit_requested.load()) std::this_thread::sleep_for(step);
}

}  // namespace av
