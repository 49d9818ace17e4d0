#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/byte_view.hpp"
#include "scan/signature_db.hpp"

namespace av::internal {

/// Magic of an "AVSG1" feed: the five characters and three zero bytes.
inline constexpr char kFeedMagic[8] = {'A', 'V', 'S', 'G', '1', 0, 0, 0};
/// Magic, version, entry count and name count.
inline constexpr size_t kFeedHeaderBytes = 24;
/// Key and name index.
inline constexpr size_t kFeedEntryBytes = 12;

/// Parses and validates a whole feed held in memory. Answers null with the
/// reason in `error` (when not null) for anything `SignatureDB::load` refuses.
std::shared_ptr<const SignatureDB::Data> parse_feed(ByteView feed, std::string* error);

}  // namespace av::internal
