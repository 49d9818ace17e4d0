#pragma once

#include <string_view>

// Every text a scan puts into a result, in one place.
namespace av::internal {

// Details of decided verdicts.
inline constexpr std::string_view kKnownMalware = "Known malware (signature database)";
inline constexpr std::string_view kBuiltinMatch = "Matched a built-in signature";
inline constexpr std::string_view kSystemFile = "Operating-system file";
inline constexpr std::string_view kModelMalwareSuffix = "/AI.Malicious";
inline constexpr std::string_view kModelSuspiciousSuffix = "/AI.Suspicious";
/// printf formats, applied to 100 × the model's probability.
inline constexpr char kModelMalwareFormat[] = "AI model, %.0f%% confident this is malware";
inline constexpr char kModelSuspiciousFormat[] = "AI model flagged this as suspicious (%.0f%%)";
inline constexpr std::string_view kInsideArchive = "Inside archive: ";
/// Between a member's path and its own detail: space, em dash (U+2014), space.
inline constexpr std::string_view kInsideArchiveSeparator = " \xE2\x80\x94 ";

// Archive content left uncovered.
inline constexpr std::string_view kIncompleteFirst = "Archive scan incomplete: ";
inline constexpr std::string_view kIncompleteAppended = "; archive scan incomplete: ";
inline constexpr std::string_view kNestingLimit = "nesting limit reached";
inline constexpr std::string_view kInvalidArchive = "invalid or unsupported ZIP archive";
inline constexpr std::string_view kEntryLimit = "entry limit reached";
inline constexpr std::string_view kUnreadableMember = "couldn't read an archive member";
inline constexpr std::string_view kUnsupportedMember = "encrypted, corrupt, or unsupported member: ";
inline constexpr std::string_view kMemberTooLarge = "member exceeds the size limit";
inline constexpr std::string_view kTotalLimit = "total extraction limit reached";
/// The caller cancelled the scan (a stopping service) before the archive was read through.
inline constexpr std::string_view kScanCancelled = "scan cancelled";

// File errors.
inline constexpr std::string_view kNotRegular = "Not a readable regular file";
inline constexpr std::string_view kCannotOpen = "Couldn't open the file";
inline constexpr std::string_view kChanged =
    "Couldn't read the complete file, or the file changed during scanning";
inline constexpr std::string_view kHashOnly =
    "Signature hash checked; content scan skipped because the file exceeds the size limit";
inline constexpr std::string_view kOutOfMemory = "Not enough memory to scan the file";
inline constexpr std::string_view kCancelled = "The scan was cancelled before the file was read";
inline constexpr std::string_view kTooLarge = "The file is too large to scan.";

}  // namespace av::internal
