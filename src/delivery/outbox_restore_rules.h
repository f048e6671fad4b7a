// Which outbox entries read back from storage at start-up are still worth
// keeping: the relay-push window and the two lifetime limits. Pure.
#pragma once

#include <cstdint>
#include <vector>

#include "delivery/outbox.h"

namespace velkor::delivery {

// A relay that took a message for an absent recipient keeps it this long.
inline constexpr std::int64_t kRelayPushWindowMs = 604'800'000;

struct OutboxRestoreLimits {
  std::int64_t now_ns = 0;
  std::int64_t lifetime_ms = 0;        // L read as signed; negative keeps everything
  std::int64_t four_lifetimes_ms = 0;  // 4 x L, negative when it does not fit

  static OutboxRestoreLimits at(std::int64_t now_ns, std::uint64_t configured_lifetime_ms);
};

// now − `age_ms` in Unix nanoseconds; none when it cannot be represented.
std::optional<std::int64_t> instant_ms_before(std::int64_t now_ns, std::int64_t age_ms);

// True to keep `entry`; otherwise moves it to the end of `dropped`. Without
// the relay flag an entry is dropped only when silent for L and first sent
// at least 4 x L ago.
bool keep_restored_outbox_entry(const OutboxRestoreLimits& limits, std::vector<OutboxEntry>& dropped,
                                OutboxEntry& entry);

}  // namespace velkor::delivery
