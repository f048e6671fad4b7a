// CustodyStats: the custody figures reported to the host, 22 counters in
// their reported order. Value type.
#pragma once

#include <cstdint>

namespace velkor::reliability::custody {

struct CustodyStats {
  std::uint64_t held_entries = 0;
  std::uint64_t held_bytes = 0;
  // Fields below count since the store was built or last erased; saturating.
  std::uint64_t taken = 0;
  std::uint64_t delivered = 0;
  std::uint64_t redeliveries_not_direct = 0;
  std::uint64_t expired = 0;
  std::uint64_t duplicates_absorbed = 0;
  std::uint64_t evicted = 0;
  std::uint64_t receipts_sent = 0;
  std::uint64_t receipts_not_sent = 0;
  std::uint64_t receipts_recorded = 0;
  std::uint64_t receipts_refused = 0;
  std::uint64_t refused_disabled = 0;
  std::uint64_t refused_no_request = 0;
  std::uint64_t refused_unknown_class = 0;
  std::uint64_t refused_not_sealed = 0;
  std::uint64_t refused_unproven_peer = 0;
  std::uint64_t refused_not_depositor = 0;
  std::uint64_t refused_stranger = 0;
  std::uint64_t refused_depositor_full = 0;
  std::uint64_t refused_store_full = 0;
  std::uint64_t refused_battery = 0;

  friend bool operator==(const CustodyStats&, const CustodyStats&) = default;
};

}  // namespace velkor::reliability::custody
