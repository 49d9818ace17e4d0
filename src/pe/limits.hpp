#pragma once

#include <cstdint>

namespace ember {

/// Sections read at most; a larger table warns and the rest is ignored.
inline constexpr int64_t kMaxSections = 2048;
/// Warnings one section header may draw; at this many the walk stops without it.
inline constexpr int kMaxSectionWarnings = 3;
/// Section sizes and addresses above this draw a "suspicious value" warning.
inline constexpr uint32_t kSuspiciousSectionValue = 0x10000000;
/// Entries of the data-directory array read at most; more are only warned about.
inline constexpr uint32_t kMaxDataDirectories = 16;
/// Share of the file above which NUL bytes draw a byte-share warning.
inline constexpr double kMaxNulShare = 0.5;
/// Share of the file above which any other byte value draws one.
inline constexpr double kMaxByteShare = 0.15;

}  // namespace ember
