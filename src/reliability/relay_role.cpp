/*
 * Decides the relay role once per tick. record_forward counts frames, and evaluate consumes that
 * count when an activity window closes. Settings are checked first, then the battery floor, then
 * activity, and the first that applies settles the tick, so a call returns at most one event. The
 * battery status and budget are updated before any of these returns.
 */
#include "reliability/relay_role.h"

#include <algorithm>

#include "platform/base/arith.h"

namespace velkor::reliability {

namespace {

constexpr std::uint64_t kRelayNanosPerSec = 1'000'000'000;

bool window_open(platform::time::Instant started, platform::time::Instant now, protocol::ConfigDuration window) {
  const std::uint64_t elapsed = now.nanos_since(started);
  const protocol::ConfigDuration span{elapsed / kRelayNanosPerSec, static_cast<std::uint32_t>(elapsed % kRelayNanosPerSec)};
  // The window closes as soon as the elapsed time equals it. 1.5 seconds compares as {1,
  // 500000000}.
  return span < window;
}

}  // namespace

RelayRole::RelayRole(const protocol::MeshRelayConfig& mesh, platform::time::Instant now)
    : budget(RelayBudget::from_config(mesh, now)), window_started_at(now) {}

void RelayRole::record_forward() { forwards_in_window = saturating_add(forwards_in_window, std::uint64_t{1}); }

std::optional<protocol::ProtocolEvent> RelayRole::evaluate(const BatteryReading& battery,
                                                           const protocol::RelaySettings& relay,
                                                           const protocol::MeshRelayConfig& mesh,
                                                           platform::time::Instant now,
                                                           std::uint64_t connection_count) {
  const std::uint8_t floor = battery_floor(battery, relay);
  battery_status = RelayBatteryStatus{.known = battery.known,
                                      .level = battery.level,
                                      .charging = battery.charging,
                                      .high_priority = relay.priority == protocol::RelayPriority::High,
                                      .battery_floor = floor};
  // Refilled before the rescale, so that the time already passed is credited at the old rate.
  budget.refill(now);
  budget.rescale(relay_battery_scale(battery_status, mesh.bias_min_scale), mesh);

  if (!relay.relaying_enabled || relay.priority == protocol::RelayPriority::Disabled) {
    // Cleared on each such tick, so frames counted before or during the pause do not help a later
    // promotion.
    forwards_in_window = 0;
    idle_windows = 0;
    if (!relay_promoted) return std::nullopt;
    relay_promoted = false;
    return protocol::ProtocolEvent::RelayDemoted{.reason = kDemotedDisabledReason};
  }

  // An unknown level never demotes. With a floor of 20, level 20 keeps the role and 19 loses it.
  if (battery.known && battery.level < floor) {
    forwards_in_window = 0;
    idle_windows = 0;
    if (!relay_promoted) return std::nullopt;
    relay_promoted = false;
    return protocol::ProtocolEvent::RelayDemotedBattery{.battery_level = battery.level, .min_required = floor};
  }

  if (window_open(window_started_at, now, mesh.activity_window)) return std::nullopt;

  const std::uint64_t relayed = forwards_in_window;
  forwards_in_window = 0;
  // The next window starts at this tick, not at the old window's end, so a late tick closes one
  // long window instead of several.
  window_started_at = now;
  // At least 1, so a configured 0 cannot promote a device that relayed nothing.
  const std::uint64_t threshold = std::max<std::uint64_t>(mesh.activity_min_forwards, 1);

  if (relayed >= threshold) {
    idle_windows = 0;
    if (relay_promoted) return std::nullopt;
    relay_promoted = true;
    return protocol::ProtocolEvent::RelayPromoted{
        .connection_count = connection_count,
        .battery_level = battery.known ? std::optional<std::uint8_t>(battery.level) : std::nullopt};
  }

  if (!relay_promoted) return std::nullopt;
  // Only idle windows in a row count, as an active one resets this. With activity_idle_windows at
  // 3, the third demotes; with 0 or 1, the first does. The count is not cleared on demotion
  // because promotion clears it.
  idle_windows = saturating_add(idle_windows, std::uint32_t{1});
  if (idle_windows < mesh.activity_idle_windows) return std::nullopt;
  relay_promoted = false;
  return protocol::ProtocolEvent::RelayDemoted{.reason = kDemotedIdleReason};
}

}  // namespace velkor::reliability
