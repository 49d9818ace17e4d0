#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

namespace av::test {

/// One-byte messages from one process to another; made before the fork.
class Signal {
 public:
  Signal() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Signal() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void send(char value = '.') { EXPECT_EQ(::write(fds_[1], &value, 1), 1); }
  /// The next byte sent; 0 when the pipe failed.
  char receive() {
    char value = 0;
    while (::read(fds_[0], &value, 1) < 0 && errno == EINTR) {
    }
    return value;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace av::test
