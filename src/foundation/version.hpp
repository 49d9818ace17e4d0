#pragma once

namespace av {

/// The program's version: printed by "--version", sent in the download user
/// agent and handed to the updater.
inline constexpr char kProgramVersion[] = "1.0.7";

}  // namespace av
