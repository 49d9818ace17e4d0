#pragma once

#include <string_view>

// Every sentence the application core hands to the user, in one place.
namespace av::internal {

// Scan walk.
inline constexpr std::string_view kNoPaths = "No paths were selected for scanning.";
inline constexpr std::string_view kCannotReadFolder = "Couldn't read folder: ";
inline constexpr std::string_view kCannotInspect = "Couldn't inspect path: ";
inline constexpr std::string_view kCannotContinue = "Couldn't continue reading folder: ";
inline constexpr std::string_view kNotFileOrFolder = "The path is not a regular file or folder.";
/// A scan job ended by an unexpected failure; followed by its description.
inline constexpr std::string_view kScanStopped = "The scan stopped early: ";

// Threat and quarantine actions.
/// Followed by the system's description of the error.
inline constexpr std::string_view kCannotDeleteBecause = "Couldn't delete the file: ";
/// Followed by the quarantine store's sentence.
inline constexpr std::string_view kCannotQuarantineBecause = "Couldn't quarantine the file: ";
/// When the store gave no reason.
inline constexpr std::string_view kCannotQuarantine =
    "Couldn't quarantine the file (is it in use?)";
inline constexpr std::string_view kAmbiguousThreatPath =
    "More than one found file shows as this path, so nothing was done. Act on the file "
    "from a file manager or a terminal.";
/// A found threat's path leads to no file now, or to another than the one found.
inline constexpr std::string_view kNotTheFoundFile =
    "The file is no longer the one that was found, so nothing was done. Scan again.";
/// A path that no scan found a threat at leads to no file that a scan finds
/// to be one now (a clean file, a link, a folder, nothing).
inline constexpr std::string_view kNoThreatAtPath =
    "No threat is found at this path now, so nothing was done.";
inline constexpr std::string_view kUnknownAction = "Unknown action";

// Settings.
inline constexpr std::string_view kSettingsTooLarge =
    "The settings were not changed: saved, they would be larger than the 16 MiB that can "
    "be read back.";
/// Followed by the settings file's path, " (", the system's reason and ").".
inline constexpr std::string_view kSettingsNotSaved =
    "The settings were not changed: they could not be saved to ";

// Signature update.
inline constexpr std::string_view kDownloadFailedStart = "Couldn't download updates (HTTP ";
inline constexpr std::string_view kDownloadFailedEnd = ").";
inline constexpr std::string_view kInvalidUpdate = "The downloaded update was invalid.";
inline constexpr std::string_view kCannotInstallUpdate = "Couldn't install the downloaded update.";

}  // namespace av::internal
