#pragma once

// Black-box runs of the built program: each test gets its own folder with a
// copy of the program, a data folder ("AV_DATA_DIR"), a HOME, a working folder
// and a folder of stub programs first on PATH. Model scanning is off and the
// update server is a closed loopback port unless a test says otherwise.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/files.hpp"
#include "foundation/json.hpp"
#include "support/captured_process.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged_user.hpp"

namespace av::test {

/// The line under a file that the built-in EICAR signature matched.
inline constexpr char kEicarLine[] = "  [Eicar-Test-Signature] Matched a built-in signature\n";

/// The page address that the browser mode prints, with its port and token.
struct PrintedAddress {
  std::string address;
  int port = 0;
  std::string token;
};

/// The address when `out` is exactly the browser mode's two lines
/// ("Corvelane Antivirus is running at <address>" and "Press Ctrl+C to quit.").
inline std::optional<PrintedAddress> printed_address(const std::string& out) {
  static const std::regex kLines(
      "Corvelane Antivirus is running at (http://127\\.0\\.0\\.1:([0-9]+)/\\?t=([0-9a-f]{48}))\n"
      "Press Ctrl\\+C to quit\\.\n");
  std::smatch match;
  if (!std::regex_match(out, match, kLines)) return std::nullopt;
  return PrintedAddress{match[1], std::stoi(match[2]), match[3]};
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& folder : {data, home, work, bin, stubs}) {
      std::filesystem::create_directories(folder);
    }
    std::filesystem::copy_file(AV_PROGRAM, program);
    write_settings({{"ai_enabled", false}});
  }

  void write_settings(const nlohmann::json& settings) {
    write_bytes(data / "settings.json", json_text(settings, 2));
  }

  /// A shell script named `name` in the stub folder (first on PATH).
  void write_stub(const std::string& name, const std::string& body) {
    write_bytes(stubs / name, "#!/bin/sh\n" + body);
    std::filesystem::permissions(
        stubs / name, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                          std::filesystem::perms::others_exec);
  }

  std::vector<std::string> environment() const {
    return {"PATH=" + stubs.string() + ":/usr/local/bin:/usr/bin:/bin", "HOME=" + home.string(),
            "AV_DATA_DIR=" + data_dir_env.string(), "AV_SERVER=" + server, "LANG=C.UTF-8"};
  }

  /// The program with `args`, started in the working folder.
  ProcessOptions program_run(const std::vector<std::string>& args, bool unprivileged = false) {
    ProcessOptions options;
    options.argv = {program.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = environment();
    options.cwd = work;
    options.unprivileged = unprivileged;
    // Runs that take part in real-time ownership must not meet other instances
    // of the program on this machine through /run.
    options.private_run = true;
    if (unprivileged) {
      EXPECT_TRUE(give_to_unprivileged(root.path()));
    }
    return options;
  }

  CapturedResult run(const std::vector<std::string>& args, bool unprivileged = false) {
    return run_captured(program_run(args, unprivileged));
  }

  TempDir root;
  const std::filesystem::path data = root / "data";
  /// A test may move it before SetUp (a scan that walks /tmp must not meet it).
  std::filesystem::path home = root / "home";
  const std::filesystem::path work = root / "work";
  const std::filesystem::path bin = root / "bin";
  const std::filesystem::path stubs = root / "stubs";
  const std::filesystem::path program = bin / "corvelane-antivirus";
  std::filesystem::path data_dir_env = data;
  std::string server = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
};

}  // namespace av::test
