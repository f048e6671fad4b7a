/*
 * Turns mesh settings, the neighbour count and the battery bias into the numbers that pace
 * relaying. The three functions keep no state and do not call one another. Out-of-range settings
 * are bent to usable values instead of being refused.
 */
#include "reliability/relay_schedule.h"

#include <algorithm>
#include <cmath>

#include "platform/base/arith.h"
#include "reliability/deterministic_id_hash.h"

namespace velkor::reliability {

namespace {

// Drops the part below a millisecond: 1 s and 2,999,999 ns give 1002.
std::uint64_t whole_millis(const protocol::ConfigDuration& duration) {
  return saturating_add(saturating_mul(duration.secs, std::uint64_t{1000}),
                        std::uint64_t{duration.nanos / 1'000'000U});
}

}  // namespace

std::uint8_t relay_ttl_cap(const protocol::MeshRelayConfig& mesh, std::size_t degree) {
  return degree < mesh.dense_neighbor_threshold ? mesh.max_ttl : mesh.dense_max_ttl;
}

std::uint64_t relay_hold_back_ms(const protocol::MeshRelayConfig& mesh, std::size_t degree, float bias,
                                 std::string_view message_id, std::string_view own_user_id) {
  const std::uint64_t lo = whole_millis(mesh.jitter_min);
  const std::uint64_t hi = whole_millis(mesh.jitter_max);
  // With a threshold of 10, 25 neighbours give 25 / 10 + 1 = 3 spans. Raising a threshold of 0 to
  // 1 avoids a division by zero.
  const std::uint64_t spans = degree / std::max<std::uint64_t>(mesh.dense_neighbor_threshold, 1) + 1;
  // At least 1, because the hash is taken modulo this; a maximum at or below the minimum then adds
  // no jitter.
  const std::uint64_t window = std::max(saturating_mul(saturating_sub(hi, lo), spans), std::uint64_t{1});
  const float handicap_ms =
      static_cast<float>(whole_millis(mesh.bias_max_handicap)) * std::clamp(1.0F - bias, 0.0F, 1.0F);
  const std::uint64_t handicap = saturating_cast<std::uint64_t>(handicap_ms);
  const std::uint64_t jitter = deterministic_id_hash({message_id, own_user_id}) % window;
  return saturating_add(saturating_add(lo, handicap), jitter);
}

std::uint64_t relay_fan_out(float bias, std::uint64_t fanout) {
  const float scaled = std::round(bias * static_cast<float>(fanout));
  return std::max(saturating_cast<std::uint64_t>(scaled), std::uint64_t{1});
}

}  // namespace velkor::reliability
