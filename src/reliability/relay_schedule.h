// The numbers relaying derives per frame: the TTL cap for the local
// density, the hold-back before a relayed frame goes onward (spread by the
// frame id so neighbours do not all send at once, longer on a low battery)
// and how many neighbours it goes to. Pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/protocol_config.h"

namespace velkor::reliability {

// A relayed frame's hop count may not exceed this.
inline constexpr std::uint8_t kMaxRelayHopCount = 15;

// `max_ttl` below `dense_neighbor_threshold` neighbours, else `dense_max_ttl`.
std::uint8_t relay_ttl_cap(const protocol::MeshRelayConfig& mesh, std::size_t degree);

// Milliseconds from admission to the frame's first forwarding attempt:
// jitter_min, plus the battery handicap bias_max_handicap × (1 − bias),
// plus the hash of (message id, own user id) modulo a window of
// (jitter_max − jitter_min) that widens by one span per
// dense_neighbor_threshold neighbours. `bias` is the battery bias factor.
std::uint64_t relay_hold_back_ms(const protocol::MeshRelayConfig& mesh, std::size_t degree, float bias,
                                 std::string_view message_id, std::string_view own_user_id);

// Onward copies per frame: round(bias × fanout) (half away from zero), at least 1.
std::uint64_t relay_fan_out(float bias, std::uint64_t fanout);

}  // namespace velkor::reliability
