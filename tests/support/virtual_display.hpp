#pragma once

#include <sys/types.h>

#include <string>

namespace av::test {

/// An Xvfb server on a free display number, started for one test and ended by
/// its pid when the object goes out of scope. Only local clients reach it (no
/// TCP listener). A server that cannot start fails the calling test and leaves
/// `name()` empty.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  /// The display name for "DISPLAY", such as ":1".
  const std::string& name() const { return name_; }
  /// Ends the server now, as when a session closes under its programs.
  void end();

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace av::test
