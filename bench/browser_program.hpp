#pragma once

// The built program in browser mode for the server benches: a temporary data
// folder with real time off, run as the unprivileged user when the bench runs
// as root, and the port and token it printed.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/captured_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"

class BrowserProgram {
 public:
  /// Starts the program; `started()` tells whether it came up. The program
  /// is AV_PROGRAM, or the one that the environment variable
  /// AV_BENCH_PROGRAM names (to measure another build against this one).
  BrowserProgram() {
    namespace fs = std::filesystem;
    for (const char* folder : {"data", "home", "work", "stubs"}) fs::create_directories(root_ / folder);
    av::test::write_bytes(root_ / "data" / "settings.json",
                          R"({"ai_enabled": false, "realtime": false, "auto_update": false})");
    av::test::write_bytes(root_ / "stubs" / "xdg-open", "#!/bin/sh\nexit 0\n");
    fs::permissions(root_ / "stubs" / "xdg-open",
                    fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    if (!av::test::give_to_unprivileged(root_.path())) return;
    const char* other = std::getenv("AV_BENCH_PROGRAM");
    av::test::ProcessOptions options;
    options.argv = {other && *other ? other : AV_PROGRAM, "--browser"};
    options.env = std::vector<std::string>{
        "PATH=" + (root_ / "stubs").string() + ":/usr/bin:/bin", "HOME=" + (root_ / "home").string(),
        "AV_DATA_DIR=" + (root_ / "data").string(), "AV_SERVER=http://127.0.0.1:1", "LANG=C.UTF-8"};
    options.cwd = root_ / "work";
    options.unprivileged = true;
    options.private_run = true;
    process_ = std::make_unique<av::test::CapturedProcess>(options);
    std::smatch printed;
    if (!process_->wait_for_output("Press Ctrl+C to quit.\n", std::chrono::seconds(10)) ||
        !std::regex_search(process_->out(), printed,
                           std::regex("http://127\\.0\\.0\\.1:([0-9]+)/\\?t=([0-9a-f]+)"))) {
      return;
    }
    port_ = std::stoi(printed[1]);
    token_ = printed[2];
  }

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  av::test::CapturedProcess& process() { return *process_; }

 private:
  av::test::TempDir root_;
  std::unique_ptr<av::test::CapturedProcess> process_;
  int port_ = 0;
  std::string token_;
};
