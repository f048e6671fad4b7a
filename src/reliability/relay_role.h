// RelayRole: the per-tick decision whether this device counts as a relay:
// it records the battery status, rescales the relay budget by the battery,
// and promotes or demotes by settings, battery floor and the frames relayed
// per activity window. Not internally locked; runs under the protocol lock.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/time/clock.h"
#include "protocol/protocol_config.h"
#include "protocol/protocol_event.h"
#include "reliability/relay_battery.h"
#include "reliability/relay_budget.h"

namespace velkor::reliability {

inline constexpr const char* kDemotedDisabledReason = "relaying disabled by configuration";
inline constexpr const char* kDemotedIdleReason = "no traffic carried for other devices recently";

struct RelayRole {
  // Not promoted, full budget, the first window starting now.
  RelayRole(const protocol::MeshRelayConfig& mesh, platform::time::Instant now);

  // One tick: battery status, budget refill and rescale (whatever the role),
  // then the role change, if any, as the event to raise:
  // "protocol.relay.promoted", "protocol.relay.demoted" or
  // "protocol.relay.demoted_battery". `connection_count` is the size of the
  // known-peers map, reported on promotion.
  std::optional<protocol::ProtocolEvent> evaluate(const BatteryReading& battery, const protocol::RelaySettings& relay,
                                                  const protocol::MeshRelayConfig& mesh, platform::time::Instant now,
                                                  std::uint64_t connection_count);

  // One frame relayed onward for another device (saturating).
  void record_forward();

  RelayBatteryStatus battery_status;
  RelayBudget budget;
  bool relay_promoted = false;
  std::uint64_t forwards_in_window = 0;
  std::uint32_t idle_windows = 0;  // consecutive inactive windows while promoted
  platform::time::Instant window_started_at;
};

}  // namespace velkor::reliability
