#pragma once

// Names of the files the application keeps, in one place.
namespace av::internal {

// In the data folder.
inline constexpr char kSettingsFile[] = "settings.json";
inline constexpr char kSignaturesFile[] = "signatures.avsg";
/// An update is downloaded under the feed's name followed by this.
inline constexpr char kNewFeedSuffix[] = ".new";
inline constexpr char kQuarantineFolder[] = "quarantine";
inline constexpr char kUserLockFile[] = "realtime.lock";
inline constexpr char kUserStatusFile[] = "rt_status.json";

// In the run folder ("/run"), used by root and probed by users.
inline constexpr char kRootLockFile[] = "corvelane-antivirus.lock";
/// Root's own lock, mode 0600: no other user can open it, so none can hold it.
inline constexpr char kRootPrivateLockFile[] = "corvelane-antivirus.root.lock";
inline constexpr char kRootStatusFile[] = "corvelane-antivirus.status.json";

}  // namespace av::internal
