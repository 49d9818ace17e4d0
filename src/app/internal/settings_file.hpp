#pragma once

#include <cstdint>
#include <filesystem>

#include <nlohmann/json.hpp>

// The settings file: its keys, the defaults they are read with, and its reader.
namespace av::internal {

inline constexpr char kRealtime[] = "realtime";
inline constexpr char kAiEnabled[] = "ai_enabled";
inline constexpr char kScanArchives[] = "scan_archives";
inline constexpr char kAutoQuarantine[] = "auto_quarantine";
inline constexpr char kAiThreshold[] = "ai_threshold";
inline constexpr char kSchedule[] = "schedule";
inline constexpr char kWatchPaths[] = "watch_paths";
inline constexpr char kAutoUpdate[] = "auto_update";
inline constexpr char kLastScheduledScan[] = "last_scheduled_scan";

inline constexpr double kDefaultAiThreshold = 0.8;
inline constexpr char kDefaultSchedule[] = "weekly";
inline constexpr char kScheduleDaily[] = "daily";
inline constexpr char kScheduleOff[] = "off";

/// Largest settings file read, and so saved; a real one is a few hundred bytes.
inline constexpr uint64_t kMaxSettingsBytes = 16ull * 1024 * 1024;

/// The object that the settings file at `path` holds; a discarded value when it
/// is missing, unreadable, oversized, not JSON or not an object.
nlohmann::json read_settings_object(const std::filesystem::path& path);

}  // namespace av::internal
