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
inline constexpr std::string_view kCannotDelete = "Couldn't delete the file (is it in use?)";
inline constexpr std::string_view kCannotQuarantine =
    "Couldn't quarantine the file (is it in use?)";
inline constexpr std::string_view kUnknownAction = "Unknown action";

// Signature update.
inline constexpr std::string_view kDownloadFailedStart = "Couldn't download updates (HTTP ";
inline constexpr std::string_view kDownloadFailedEnd = ").";
inline constexpr std::string_view kInvalidUpdate = "The downloaded update was invalid.";
inline constexpr std::string_view kCannotInstallUpdate = "Couldn't install the downloaded update.";

}  // namespace av::internal
