#pragma once

#include <string>
#include <vector>

namespace av {

/// The command line after the program name, as `parse_command_line` read it.
struct CommandLine {
  bool browser = false;     // "--browser"
  bool scan = false;        // "--scan"
  bool service = false;     // "--service"
  bool quarantine = false;  // "--quarantine"
  bool update = false;      // "--update"
  /// Every other non-empty argument that does not begin with "-", in order.
  std::vector<std::string> paths;
};

/// What the command line asks for before any application is built.
enum class EarlyExit {
  /// Nothing: build the application and run a mode.
  None,
  /// "--version" was reached.
  Version,
  /// "--help" or "-h" was reached.
  Help,
};

/// Reads `args` (the arguments after the program name) left to right into
/// `line`. "--version", "--help" and "-h" act when reached: reading stops there
/// and the answer says which one it was. Unknown options and empty arguments
/// are ignored silently.
EarlyExit parse_command_line(const std::vector<std::string>& args, CommandLine& line);

/// The whole "--help" output: the title line with the version, then the usage block.
std::string help_text();

}  // namespace av
