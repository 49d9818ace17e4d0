/*
 * Fixed, complete sentences for a restore that fails; the last three mean the file is back in
 * place but its quarantine copy remains.
 */
#pragma once

// What restore tells the user, one sentence per way it can fail.

namespace av::internal {

inline constexpr char kRestoreNotFound[] = "Not found";
inline constexpr char kRestoreOriginalExists[] =
    "The original path already exists or cannot be checked; move it before restoring";
inline constexpr char kRestorePayloadMissing[] =
    "The quarantine payload is missing or is not a regular file";
inline constexpr char kRestoreFolderFailed[] = "Couldn't create the original folder";
inline constexpr char kRestoreCopyFailed[] =
    "Couldn't read the quarantine payload or write the restored file";
// Scrambling keeps the length, so the payload's size compares directly with the recorded one.
inline constexpr char kRestoreIntegrityFailed[] =
    "The quarantine payload failed its size or SHA-256 integrity check";
inline constexpr char kRestoreLinkFailed[] =
    "Couldn't restore the file; the destination may already exist";
// From here on the order matches the steps of forget(): record, index, then payload.
inline constexpr char kRestoreRecordKept[] =
    "File restored, but couldn't save recovery metadata; the quarantine copy has been kept";
inline constexpr char kRestoreIndexKept[] =
    "File restored, but couldn't update the quarantine index; the quarantine copy has been kept";
// forget() counts a payload that is already gone as removed, so ENOENT is not this case.
inline constexpr char kRestoreCopyKept[] =
    "File restored, but couldn't remove the quarantine copy; its record has been kept";

}  // namespace av::internal
