/*
 * Polls the process's status in /proc until its mask of caught signals has the wanted bit.
 */
#include "support/signal_ready.hpp"

#include <fstream>
#include <string>
#include <thread>

namespace av::test {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

/// Whether the "SigCgt" line of /proc/<pid>/status has the bit of `signal`.
bool catches(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    // Signal n is bit n - 1: SIGTERM, 15, is bit 14, hexadecimal 4000.
    return (mask >> (signal - 1)) & 1;
  }
  // An unreadable status file ends here too, so a process that is gone is polled until the
  // timeout.
  return false;
}

}  // namespace

bool wait_until_caught(pid_t pid, int signal, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!catches(pid, signal)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

}  // namespace av::test
