// The last duty of every running tick: link changes, device state changes
// and, once per sample interval, a snapshot of the mesh's load, handed to
// the telemetry dispatch.
#include <algorithm>
#include <set>

#include "engine/telemetry/telemetry_state.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "reliability/ack_manager.h"
#include "reliability/deduplicator.h"
#include "reliability/retry_queue.h"
#include "transport/router/dors_router.h"
#include "telemetry/metrics_snapshot.h"
#include "telemetry/telemetry_pipe.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

using transport::TransportStatus;
using protocol::TransportType;

namespace {

// Builds a bit set of what differs, zero for nothing. Battery levels are compared only when both
// are known; going from unknown to a known 80 still sets the battery bit through the known flag.
std::uint8_t changed_fields(const protocol::DeviceState& before, const protocol::DeviceState& now) {
  std::uint8_t fields = 0;
  if (before.battery_known != now.battery_known ||
      (before.battery_known && now.battery_known && before.battery_level != now.battery_level)) {
    fields |= protocol::kBatteryChanged;
  }
  if (before.is_charging != now.is_charging) fields |= protocol::kChargingChanged;
  if (before.is_relay != now.is_relay) fields |= protocol::kRelayChanged;
  return fields;
}

}  // namespace

// While disabled it returns without touching the baseline, so the first sample after the flag
// comes back on reports the net change since the last one.
void Velkor::sample_telemetry() {
  const std::shared_ptr<const protocol::TelemetryDispatch> dispatch = telemetry_->dispatch;
  if (!dispatch || !dispatch->is_enabled()) return;
  const std::int64_t now_ms = clock_->now_unix_millis();
  const platform::time::Instant now = clock_->now_monotonic();
  const transport::TransportSnapshot snapshot = transports_->transport_snapshot();
  SamplingBaseline& baseline = telemetry_->baseline;

  // The types of both sides are joined, so a link that vanished from the snapshot is noticed too.
  // Being a separate set, it also lets the loop edit the baseline map.
  std::set<TransportType> types;
  for (const auto& [type, status] : baseline.previous_links) types.insert(type);
  for (const auto& [type, status] : snapshot.statuses) types.insert(type);
  for (TransportType type : types) {
    const auto before = baseline.previous_links.find(type);
    const auto after = snapshot.statuses.find(type);
    // Missing on either side reads as Unavailable: a link that was Available and is no longer
    // listed is reported as Available to Unavailable, and its baseline entry is erased.
    const TransportStatus previous = before != baseline.previous_links.end() ? before->second : TransportStatus::Unavailable;
    const TransportStatus current = after != snapshot.statuses.end() ? after->second : TransportStatus::Unavailable;
    if (previous == current) continue;
    if (after != snapshot.statuses.end()) {
      baseline.previous_links[type] = current;
    } else {
      baseline.previous_links.erase(type);
    }
    dispatch->call_sink(protocol::TelemetryRecord{protocol::TransportStateChange{now_ms, type, previous, current}});
    const bool internet_capable = type == TransportType::Internet || type == TransportType::Nostr;
    // Only a change to Available wakes the pipe, not each tick on which the link is up.
    if (internet_capable && current == TransportStatus::Available && telemetry_->pipe) {
      telemetry_->pipe->wake(telemetry::kWakeLinkUp);
    }
  }

  const protocol::DeviceState device = current_device_state(snapshot);
  const std::uint8_t fields = changed_fields(baseline.previous_device, device);
  // Updated even when no field differs, so the next tick compares against this one.
  baseline.previous_device = device;
  if (fields != 0) {
    dispatch->call_sink(protocol::TelemetryRecord{protocol::DeviceCapabilityChange{now_ms, fields, device}});
  }

  // Milliseconds become nanoseconds, so 60,000 ms is 60,000,000,000 ns. Saturating keeps a huge
  // interval huge instead of wrapping to a short one.
  const std::uint64_t interval_ns = saturating_mul(dispatch->settings.sample_interval_ms, std::uint64_t{1'000'000});
  // Measured on the monotonic clock, so setting the wall clock neither hastens nor delays a
  // sample. Without an earlier sample the snapshot is taken now.
  if (baseline.last_sample_at && now.nanos_since(*baseline.last_sample_at) < interval_ns) return;
  telemetry::MetricsSnapshot metrics{.dedup = deduplicator_->stats(),
                                     .links = {snapshot.metrics.begin(), snapshot.metrics.end()},
                                     .ts_ms = now_ms,
                                     .retry = retry_queue_->stats(),
                                     .ack_pending = ack_manager_->size(),
                                     .neighbor_count = known_peers_.size(),
                                     .is_relay = is_relay(),
                                     .current_link = transports_->current()};
  // Puts the links in router rank order; the stable sort keeps links of equal rank in the order
  // the snapshot gave them.
  std::stable_sort(metrics.links.begin(), metrics.links.end(),
                   [](const auto& a, const auto& b) { return transport::router::transport_rank(a.first) < transport::router::transport_rank(b.first); });
  baseline.last_sample_at = now;
  // The record points at a local object, so the sink has to use or copy it before the call
  // returns.
  dispatch->call_sink(protocol::TelemetryRecord{static_cast<const telemetry::MetricsSnapshot*>(&metrics)});
}

}  // namespace velkor::engine
