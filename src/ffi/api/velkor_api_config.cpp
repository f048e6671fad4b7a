// Configuration, statistics and topology methods of the host-API object.
#include "ffi/api/field_lock.h"
#include "ffi/api/velkor_api.h"
#include "platform/base/arith.h"
#include "protocol/engine/velkor.h"

namespace velkor::ffi {

namespace {

constexpr std::string_view kVisualizerField = "visualizer";

std::uint64_t whole_millis(protocol::ConfigDuration duration) {
  return saturating_add(saturating_mul(duration.secs, std::uint64_t{1000}),
                                  std::uint64_t{duration.nanos / 1'000'000U});
}

std::string_view link_label(std::uint8_t kind) {
  if (auto type = transport::transport_from_byte(kind)) return transport::transport_variant_name(*type);
  return "Internet";
}

}  // namespace

std::expected<void, VelkorError> VelkorApi::update_relay_config(const protocol::RelaySettings& relay) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return with_core(*guard, [&](protocol::Velkor& core) -> std::expected<void, VelkorError> {
    if (auto result = core.update_relay_config(relay); !result) {
      return std::unexpected(VelkorError::from_protocol_error(result.error()));
    }
    return {};
  });
}

std::expected<void, VelkorError> VelkorApi::set_relay_priority(protocol::RelayPriority priority) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return with_core(*guard, [&](protocol::Velkor& core) -> std::expected<void, VelkorError> {
    protocol::RelaySettings relay = core.config().relay;
    relay.priority = priority;
    if (auto result = core.update_relay_config(relay); !result) {
      return std::unexpected(VelkorError::from_protocol_error(result.error()));
    }
    return {};
  });
}

std::expected<void, VelkorError> VelkorApi::set_battery_state(std::uint8_t level, bool is_charging) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  with_core(*guard, [&](protocol::Velkor& core) { core.set_battery_state(level, is_charging); });
  return {};
}

std::optional<std::uint8_t> VelkorApi::get_battery_level() {
  auto guard = lock_protocol();
  if (!guard) return std::nullopt;
  return with_core(*guard, [](protocol::Velkor& core) { return core.battery_level(); });
}

bool VelkorApi::get_is_charging() {
  auto guard = lock_protocol();
  if (!guard) return false;
  return with_core(*guard, [](protocol::Velkor& core) { return core.is_charging(); });
}

MeshRelayTunables VelkorApi::get_mesh_relay_tunables() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](protocol::Velkor& core) {
    const protocol::MeshRelayConfig& m = core.config().mesh_relay;
    return MeshRelayTunables{
        .max_ttl = m.max_ttl,
        .dense_max_ttl = m.dense_max_ttl,
        .jitter_scale_divisor = m.dense_neighbor_threshold,
        .fanout = m.fanout,
        .jitter_min_ms = whole_millis(m.jitter_min),
        .jitter_max_ms = whole_millis(m.jitter_max),
        .rate_per_sec = m.rate_per_sec,
        .burst = m.burst,
        .peer_rate_per_sec = m.peer_rate_per_sec,
        .peer_burst = m.peer_burst,
        .queue_capacity = m.queue_capacity,
        .bias_min_scale = m.bias_min_scale,
        .bias_max_handicap_ms = whole_millis(m.bias_max_handicap),
        .activity_window_ms = whole_millis(m.activity_window),
        .activity_min_forwards = m.activity_min_forwards,
        .activity_idle_windows = m.activity_idle_windows,
    };
  });
}

std::vector<MessageStatsEntry> VelkorApi::get_message_stats() {
  auto view = lock_or_recover(visualizer_, kVisualizerField);
  std::vector<MessageStatsEntry> entries;
  entries.reserve(view->messages.size());
  for (const protocol::MessageRecord& record : protocol::message_stats(*view)) {
    entries.push_back(MessageStatsEntry{
        .message_id = record.message_id,
        .sent_at_ms = record.sent_at_ms,
        .delivered_at_ms = record.delivered_at_ms,
        .hop_count = record.hop_count,
        .status = record.delivered_at_ms ? "delivered" : "pending",
    });
  }
  return entries;
}

std::uint8_t VelkorApi::get_median_hops() {
  auto view = lock_or_recover(visualizer_, kVisualizerField);
  return protocol::median_hop_count(*view).value_or(0);
}

std::uint64_t VelkorApi::get_median_latency() {
  auto view = lock_or_recover(visualizer_, kVisualizerField);
  return protocol::median_latency_ms(*view).value_or(0);
}

float VelkorApi::get_delivery_success_rate() {
  auto view = lock_or_recover(visualizer_, kVisualizerField);
  return protocol::delivery_success_rate(*view);
}

std::expected<Topology, VelkorError> VelkorApi::get_topology() {
  auto view = lock_or_fail(visualizer_, kVisualizerField);
  if (!view) return std::unexpected(std::move(view.error()));
  const protocol::Topology snapshot = protocol::topology_snapshot(**view, *clock_);
  Topology topology;
  for (const protocol::TopologyNode& node : snapshot.nodes) {
    topology.nodes.push_back(TopologyNode{
        .id = node.id,
        .role = node.is_relay != 0 ? "Relay" : "Normal",
        .distance = std::nullopt,
        .connected = node.is_connected,
        .local = node.is_local,
        .last_seen_ms = node.last_seen_ms,
    });
  }
  for (const protocol::TopologyLink& link : snapshot.links) {
    topology.links.push_back(TopologyLink{
        .from = link.from, .to = link.to, .transport = std::string(link_label(link.transport)), .weight = link.weight});
  }
  return topology;
}

}  // namespace velkor::ffi
