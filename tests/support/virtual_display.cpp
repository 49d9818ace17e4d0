#include "support/virtual_display.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <string>

namespace av::test {
namespace {

/// How long Xvfb may take to announce its display number.
constexpr int kStartTimeoutMs = 15'000;
/// Large enough for the program's window and its minimum size.
constexpr char kScreen[] = "1600x1000x24";

}  // namespace

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  const std::string fd_text = std::to_string(fds[1]);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test process that crashes takes its server along.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Xvfb writes the display number it chose to the descriptor it is given.
    ::fcntl(fds[1], F_SETFD, 0);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", kScreen,
             "-nolisten", "tcp", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    ADD_FAILURE() << "fork failed";
    return;
  }
  std::string number;
  pollfd readable{fds[0], POLLIN, 0};
  char c = 0;
  while (::poll(&readable, 1, kStartTimeoutMs) == 1 && ::read(fds[0], &c, 1) == 1 &&
         std::isdigit(static_cast<unsigned char>(c))) {
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    ADD_FAILURE() << "Xvfb did not start (is the xvfb package installed?)";
    return;
  }
  name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() { end(); }

void VirtualDisplay::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace av::test
