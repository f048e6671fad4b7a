// DedupSeenRecord: the persisted form of the deduplicator's received
// messages, {"version":1,"entries":[{"id":"…","sender_hash":"…",
// "seen_at_ms":N},…]}, written compactly. An entry without "sender_hash"
// (written before senders were kept, which a build of then still reads:
// it skips the member) stands for its id under any sender. Stored as record
// "current" of category "dedup_seen_ids". Value type.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_error.h"
#include "reliability/deduplicator.h"

namespace velkor::reliability {

inline constexpr std::string_view kDedupSeenCategory = "dedup_seen_ids";
inline constexpr std::string_view kDedupSeenKey = "current";
inline constexpr std::uint8_t kDedupSeenRecordVersion = 1;
// How many received ids the persist step writes.
inline constexpr std::uint64_t kDedupSeenPersistLimit = 5000;

struct DedupSeenRecord {
  std::uint8_t version = kDedupSeenRecordVersion;
  std::vector<SeenId> entries;

  std::string to_json() const;
  // Members in any order, unknown members skipped, both required. Any
  // "version" that fits in a byte is read; the caller drops one other than 1.
  static std::expected<DedupSeenRecord, platform::json::JsonError> from_json(std::string_view text);

  friend bool operator==(const DedupSeenRecord&, const DedupSeenRecord&) = default;
};

}  // namespace velkor::reliability
