#pragma once

// Why add left a file where it was, one sentence per way it can fail; a
// system error's own text follows the sentences that end with ": ".

namespace av::internal {

inline constexpr char kAddCannotInspect[] = "Couldn't inspect the file: ";
inline constexpr char kAddNotRegular[] = "The path is not a regular file";
inline constexpr char kAddInStore[] = "The file lies inside the quarantine folder";
inline constexpr char kAddNotNormal[] = "The path is not absolute or holds \".\" or \"..\"";
inline constexpr char kAddThroughLink[] =
    "The path now leads through a symbolic link or cannot be opened: ";
inline constexpr char kAddCannotOpen[] = "Couldn't open the file: ";
inline constexpr char kAddNotTheFoundFile[] = "The file at the path is no longer the one found";
inline constexpr char kAddOtherSize[] = "The file's size is no longer the size that was found";
inline constexpr char kAddCopyFailed[] = "Couldn't copy the file into the quarantine";
inline constexpr char kAddCancelled[] = "The quarantine was stopped before the file was copied";
inline constexpr char kAddChanged[] = "The file changed while it was being quarantined";
inline constexpr char kAddOtherContent[] =
    "The file's content is no longer the content that was found";
inline constexpr char kAddRecordFailed[] = "Couldn't write the quarantine record";
inline constexpr char kAddCannotRemove[] = "Couldn't remove the file from its place: ";

}  // namespace av::internal
