// The replication bookkeeping of one space, the only sync state that is
// persisted: the fingerprint of a remote blob being applied, and those a
// previous run died applying. Value type, pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::data_sync {

struct SyncRecord {
  std::optional<std::string> in_flight;
  std::vector<std::string> quarantined;  // oldest first
  friend bool operator==(const SyncRecord&, const SyncRecord&) = default;
};

// {"in_flight":…,"quarantined":[…]}, each member only when it holds
// something; {} for an empty record.
std::string encode_sync_record(const SyncRecord& record);
// Unknown members are skipped; anything unreadable is the empty record.
SyncRecord decode_sync_record(std::string_view text);

}  // namespace velkor::data_sync
