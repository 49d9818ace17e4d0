#pragma once

#include <string>

#include "scan/scanner.hpp"

namespace av::internal {

/// Whether `path_text` names, at this moment, a regular file that the platform
/// trusts or that belongs to the operating system. With `scanned`, the path
/// must still name that very file: one status query answers both, so the
/// owner and mode tested are those of the file whose bytes were judged.
bool names_system_file(const std::string& path_text, const Scanner::FileIdentity* scanned);

}  // namespace av::internal
