// CustodyRecord: the stored form of a held frame, kept under category
// "custody_entries" with the message id text as key. Value type, pure
// functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/message.h"
#include "platform/json/json_error.h"
#include "reliability/custody/custody_entry.h"

namespace velkor::reliability::custody {

inline constexpr std::uint8_t kCustodyRecordVersion = 1;
// The protocol-state category the records are kept under.
inline constexpr std::string_view kCustodyRecordCategory = "custody_entries";

// Compact JSON, members in this order:
//   {"version":1,"depositor":"…","message":{…},"accepted_at_ms":…,"class":"data"}
// The hand-over state is not stored and the footprint is recomputed on reading.
struct CustodyRecord {
  std::uint8_t version = kCustodyRecordVersion;
  std::string depositor;
  core::Message message;
  std::int64_t accepted_at_ms = 0;
  std::string custody_class;

  std::string to_json() const;

  // The object form (any order, unknown members skipped, a repeat is an
  // error, "version" absent reads as 1) or an array of the five values in
  // order. Whether the version is understood is for the restore to judge.
  static std::expected<CustodyRecord, platform::json::JsonError> from_json(std::string_view text);

  friend bool operator==(const CustodyRecord&, const CustodyRecord&) = default;
};

// The stored form of a held frame, written straight from the entry.
std::string custody_record_json(const CustodyEntry& entry);

// The order in which a restore considers stored frames: older
// accepted_at_ms first, then the message id text bytewise.
bool custody_restore_order(const CustodyRecord& a, const CustodyRecord& b);

}  // namespace velkor::reliability::custody
