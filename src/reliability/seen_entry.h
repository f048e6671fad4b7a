// The exact-mode record of one seen message id: when it was first and last
// seen and which road recorded it. Value types.
#pragma once

#include <cstdint>

namespace velkor::reliability {

// The numeric order matters: at capacity Outbound ids leave first, and only
// Inbound ids are persisted.
enum class SeenOrigin : std::uint8_t { Outbound = 0, Inbound = 1 };

struct SeenEntry {
  std::int64_t first_seen = 0;  // Unix nanoseconds; never changes
  std::int64_t last_seen = 0;   // Unix nanoseconds; renewed by refresh
  SeenOrigin origin = SeenOrigin::Outbound;
  friend bool operator==(const SeenEntry&, const SeenEntry&) = default;
};

}  // namespace velkor::reliability
