#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "scan/signature_db.hpp"

namespace av::internal {

/// Magic of an "AVSG1" feed: the five characters and three zero bytes.
inline constexpr char kFeedMagic[8] = {'A', 'V', 'S', 'G', '1', 0, 0, 0};
/// Magic, version, entry count and name count.
inline constexpr size_t kFeedHeaderBytes = 24;
/// Key and name index.
inline constexpr size_t kFeedEntryBytes = 12;
/// Why a load fails when the file is not the one whose size it started from.
inline constexpr char kFeedChanged[] = "signature feed changed or is truncated";

/// Reads and validates the feed of `size` bytes that `fd` holds, in parts
/// through a small fixed buffer, into arrays sized once from its checked
/// header. Answers null with the reason in `error` (when not null) for
/// anything `SignatureDB::load` refuses, including a file that no longer has
/// exactly `size` bytes.
std::shared_ptr<SignatureDB::Data> read_feed(int fd, uint64_t size, std::string* error);

}  // namespace av::internal
