// Relay admission: a frame addressed to someone else is taken on for
// onward forwarding within the per-neighbour rate limits, the hop and TTL
// limits and the forwarding queue's bound, as a copy one hop further along
// that waits out a hold-back spread by its id and the battery.
#include <algorithm>

#include "engine/links/battery_status.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/custody/custody_entry.h"
#include "reliability/mesh_relay.h"
#include "reliability/relay_battery.h"
#include "reliability/relay_role.h"
#include "reliability/relay_schedule.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

using reliability::count_one;

namespace {

void log_not_forwarding(std::string_view message_id, std::string_view reason) {
  log::debug(kReceiveLogTarget, "Not forwarding", {log::field("message_id", message_id), log::field("reason", reason)});
}

// A copy of a held-back frame reached us again: the peer that handed it
// over holds it too, so forwarding need not send it there.
void narrow_holders(reliability::QueuedRelayFrame& queued, const std::optional<std::string>& from_peer) {
  // A peer is listed at most once, and the arrival peer not at all because it is kept apart. A
  // frame that came from A, then twice from B, ends with B as its one holder.
  if (!from_peer || queued.arrival_peer == from_peer) return;
  if (std::find(queued.holders.begin(), queued.holders.end(), *from_peer) != queued.holders.end()) return;
  queued.holders.push_back(*from_peer);
}

}  // namespace

// An unknown battery level does not hold traffic back; a known one must reach the floor, and a
// level equal to it passes.
bool Velkor::may_carry_traffic() {
  const transport::TransportSnapshot snapshot = transports_->transport_snapshot();
  const BatteryStatus battery = battery_status(transports_->current(), snapshot.metrics);
  if (!battery.has_level) return true;
  const reliability::BatteryReading reading{
      .known = true, .level = battery.level, .charging = battery.is_charging};
  return battery.level >= reliability::battery_floor(reading, config_.relay);
}

// Works from the battery status kept in relay_role_, not from a new reading as may_carry_traffic
// does. The scale goes into both the fan-out and the hold-back.
float Velkor::relay_bias_factor() const {
  return reliability::relay_battery_scale(relay_role_->battery_status, config_.mesh_relay.bias_min_scale);
}

// Until the queue has room the seen set is only read, so a frame refused by settings, battery,
// limits or a full queue can be judged afresh when another copy arrives.
void Velkor::admit_for_relay(core::Message frame, const reliability::SeenKey& key) {
  reliability::MeshRelayState& relay = *mesh_relay_;
  reliability::MeshRelayCounters& counters = relay.counters;
  const std::string id_text = frame.id.to_string();
  // Nothing below changes the seen set before the frame is queued.
  const bool seen = relay.seen.seen_recently(key);
  // Seen but no longer queued: already sent on (or given up), nothing to log.
  if (seen && relay.queued_frame(frame.id, frame.sender) == nullptr) {
    count_one(counters.already_seen);
    return;
  }
  if (!config_.relay.relaying_enabled || config_.relay.priority == RelayPriority::Disabled) {
    log::debug(kReceiveLogTarget, "Not forwarding: relaying is disabled on this device",
               {log::field("message_id", id_text)});
    return;
  }
  if (!may_carry_traffic()) {
    log::debug(kReceiveLogTarget, "Not forwarding: battery is below the level for carrying traffic",
               {log::field("message_id", id_text)});
    return;
  }
  const std::size_t degree = transports_->mesh_neighbor_count();
  const platform::time::Instant now = clock_->now_monotonic();
  const std::optional<std::string>& from_peer = frame.transport_peer_id;

  // A repeat serves to narrow the waiting frame's holders and returns before the rate limit, so it
  // is not charged to the peer that sent it.
  if (seen) {
    count_one(counters.already_seen);
    if (reliability::QueuedRelayFrame* queued = relay.queued_frame(frame.id, frame.sender)) {
      narrow_holders(*queued, from_peer);
      return log_not_forwarding(id_text, "NarrowedByDuplicate");
    }
    return log_not_forwarding(id_text, "AlreadySeen");
  }
  if (from_peer && !relay.rate_limit_allows(*from_peer, now)) {
    count_one(counters.peer_rate_limited);
    return log_not_forwarding(id_text, "PeerRateLimited");
  }
  // Read out before the tag is erased from the outgoing metadata; the class then stays in the
  // queue entry and does not travel with the frame.
  std::optional<std::string> custody_class;
  if (const auto tag = frame.metadata.find(std::string(reliability::custody::kCustodyMetadataKey));
      tag != frame.metadata.end()) {
    custody_class = tag->second;
  }
  if (frame.hop_count > reliability::kMaxRelayHopCount) {
    count_one(counters.hop_limit_reached);
    return log_not_forwarding(id_text, "HopLimitReached");
  }
  const std::uint8_t cap = reliability::relay_ttl_cap(config_.mesh_relay, degree);
  if (frame.ttl > cap) count_one(counters.ttl_clamped);
  const std::uint8_t ttl = std::min(frame.ttl, cap);
  // At least one hop must remain after the decrement. A ttl of 7 under a cap of 4 is queued with
  // 3, while a ttl of 1 would leave with 0 and is refused.
  if (ttl <= 1) {
    count_one(counters.hop_limit_reached);
    return log_not_forwarding(id_text, "HopLimitReached");
  }

  frame.ttl = static_cast<std::uint8_t>(ttl - 1);
  frame.hop_count = static_cast<std::uint8_t>(frame.hop_count + 1);
  if (custody_class) frame.metadata.erase(std::string(reliability::custody::kCustodyMetadataKey));
  // Eviction is tried only when the queue is full, and the frame is refused when it does not
  // succeed.
  if (relay.forward_queue.size() >= config_.mesh_relay.queue_capacity &&
      !relay.evict_lower_priority(frame.priority, now)) {
    count_one(counters.queue_full);
    return log_not_forwarding(id_text, "QueueFull");
  }

  relay.seen.check_and_mark_seen(key);
  const std::uint64_t hold_back_ms =
      reliability::relay_hold_back_ms(config_.mesh_relay, degree, relay_bias_factor(), id_text, local_user_id_);
  // from_peer refers into frame, and frame is moved into the entry before arrival_peer is filled,
  // so the value has to be copied first.
  std::optional<std::string> arrival_peer = from_peer;
  // The hold-back is turned into nanoseconds, 20 ms becoming 20,000,000, and added to now with
  // saturation, so an extreme value gives the latest possible time and does not wrap to an early
  // one.
  relay.forward_queue.push_back(reliability::QueuedRelayFrame{
      .message = std::move(frame),
      .holders = {},
      .arrival_peer = std::move(arrival_peer),
      .custody_class = std::move(custody_class),
      .redelivery_neighbor = std::nullopt,
      .due_at = platform::time::Instant{saturating_add(now.nanos, saturating_mul(hold_back_ms, static_cast<std::uint64_t>(platform::time::kNanosPerMilli)))}});
  count_one(counters.frames_queued);
  // frame has been moved from by now, so the recipient is read from the entry just queued.
  if (!log::enabled()) return;
  log::debug(kReceiveLogTarget, "Queued frame for forwarding",
             {log::field("message_id", id_text), log::field("recipient", relay.forward_queue.back().message.recipient),
              log::field("degree", degree)});
}

}  // namespace velkor::engine
