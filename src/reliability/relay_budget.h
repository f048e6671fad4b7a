// RelayBudget: the token bucket that limits how many frames this device
// relays for others; refilled by elapsed monotonic time and rescaled by
// the battery at every tick. Value type, not internally locked.
#pragma once

#include "platform/time/clock.h"
#include "protocol/protocol_config.h"

namespace velkor::reliability {

struct RelayBudget {
  float tokens = 0.0F;
  float capacity = 0.0F;
  float refill_rate = 0.0F;  // tokens per second
  platform::time::Instant refilled_at;

  // Full at the configured burst and rate (a negative value counts as 0).
  static RelayBudget from_config(const protocol::MeshRelayConfig& mesh, platform::time::Instant now);

  // Adds elapsed seconds × rate, up to capacity; nothing when no time passed
  // (or the instant is earlier).
  void refill(platform::time::Instant now);

  // Capacity and rate become scale × burst and scale × rate (at least 0);
  // tokens above the new capacity are cut, tokens below it grow only by
  // refilling.
  void rescale(float scale, const protocol::MeshRelayConfig& mesh);
};

}  // namespace velkor::reliability
