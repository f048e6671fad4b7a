// A frame held in custody for an absent recipient, the per-depositor usage
// the quotas are checked against, and the footprint rule. Value types.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/message.h"

namespace velkor::reliability::custody {

inline constexpr std::string_view kCustodianLogTarget = "velkor::protocol::custodian";
// The one custody class a deposit may ask for: an end-to-end sealed direct message.
inline constexpr std::string_view kCustodyClassData = "data";
// The metadata key under which a carried copy names its custody class.
inline constexpr std::string_view kCustodyMetadataKey = "__custody";

struct CustodyEntry {
  core::Message message;  // the frame exactly as it was handed over
  std::string depositor;  // user id of the sender that deposited it
  std::string custody_class;
  std::optional<std::string> handover_neighbor;  // set while a redelivery is queued
  std::set<std::string, std::less<>> tried_neighbors;
  std::int64_t accepted_at_ms = 0;  // wall-clock Unix milliseconds
  std::uint64_t size = 0;           // custody_footprint(message)

  friend bool operator==(const CustodyEntry&, const CustodyEntry&) = default;
};

struct DepositorUsage {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const DepositorUsage&, const DepositorUsage&) = default;
};

// Bytes a held frame is charged for: the byte lengths of content, sender,
// recipient and app id, of every metadata key and value, of the binary
// content, and of the media's mime type, file name and thumbnail. Ids,
// numbers and any encoding overhead do not count.
std::uint64_t custody_footprint(const core::Message& message);

}  // namespace velkor::reliability::custody
