// Configuration, statistics and topology methods of the host-API object.
#include "ffi/api/field_lock.h"
#include "ffi/api/velkor_api.h"
#include "platform/base/arith.h"
#include "engine/velkor.h"
#include "reliability/ack_manager.h"
#include "reliability/custody/custody_store.h"
#include "reliability/deduplicator.h"
#include "reliability/mesh_relay.h"
#include "reliability/retry_queue.h"

namespace velkor::ffi {

namespace {

// Converts seconds and nanoseconds to whole milliseconds. The nanosecond part is divided as an
// integer, so anything below a millisecond is dropped: 2 s and 1,999,999 ns give 2001, and 0 s
// with 500,000 ns gives 0. The saturating helpers are there so that a very large secs ends at the
// top of the range instead of wrapping round to a small duration.
std::uint64_t whole_millis(protocol::ConfigDuration duration) {
  return saturating_add(saturating_mul(duration.secs, std::uint64_t{1000}), std::uint64_t{duration.nanos / 1'000'000U});
}

// Turns the transport byte of a topology link into text for get_topology. A byte that
// transport_from_byte does not recognise is labelled "Internet", so a link is reported with some
// label rather than dropped or turned into an error.
std::string_view link_label(std::uint8_t kind) {
  if (auto type = protocol::transport_from_byte(kind)) return protocol::transport_variant_name(*type);
  return "Internet";
}

}  // namespace

// Shared path for core operations that return nothing but success or a ProtocolError. The caller
// must already hold the protocol lock and passes its guard by reference, so the lock stays with
// the caller until after the result has been converted. The operation runs before this returns,
// which is why callers may pass lambdas that capture their parameters by reference.
std::expected<void, VelkorError> VelkorApi::run_core(
    ProtocolLock::Guard& guard,
    const std::function<std::expected<void, protocol::ProtocolError>(engine::Velkor&)>& operation) {
  return with_core(guard, [&](engine::Velkor& core) -> std::expected<void, VelkorError> {
    // The core's error type must not reach the host, so it is converted here and not in the
    // separate methods.
    if (auto result = operation(core); !result) {
      return std::unexpected(VelkorError::from_protocol_error(result.error()));
    }
    return {};
  });
}

// Takes the recovering form of the lock, which hands back a guard with no error to test. A failure
// seen by the host therefore comes from the core's own handling of the two values, which are
// passed on unchecked.
std::expected<void, VelkorError> VelkorApi::update_ack_config(std::uint64_t default_timeout_ms,
                                                              std::uint64_t max_pending_acks) {
  auto guard = lock_protocol_recovering();
  return run_core(guard,
                  [&](engine::Velkor& core) { return core.update_ack_config(default_timeout_ms, max_pending_acks); });
}

std::expected<void, VelkorError> VelkorApi::update_retry_config(const protocol::RetryConfig& retry) {
  auto guard = lock_protocol_recovering();
  return run_core(guard, [&](engine::Velkor& core) { return core.update_retry_config(retry); });
}

std::expected<void, VelkorError> VelkorApi::update_dedup_config(std::uint64_t max_tracked_messages,
                                                                std::uint64_t retention_time_secs) {
  // The host chooses two of the seven fields. The five bloom settings are fixed here, so each call
  // hands the core the same bloom values, with the filter disabled. To let a host change them, the
  // signature has to grow. The struct is built before locking because it needs nothing from the
  // core.
  const protocol::DedupConfig dedup{.max_tracked_messages = max_tracked_messages,
                                    .retention_time_secs = retention_time_secs,
                                    .bloom_filter_bits = 1'048'576,
                                    .bloom_hash_count = 7,
                                    .bloom_filter_count = 4,
                                    .bloom_rotation_secs = 900,
                                    .bloom_enabled = false};
  auto guard = lock_protocol_recovering();
  return run_core(guard, [&](engine::Velkor& core) { return core.update_dedup_config(dedup); });
}

// Unlike the ack, retry and dedup updates, this uses the lock that can fail. That failure is
// returned before the core is touched, so the relay settings stay as they were.
std::expected<void, VelkorError> VelkorApi::update_relay_config(const protocol::RelaySettings& relay) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return run_core(*guard, [&](engine::Velkor& core) { return core.update_relay_config(relay); });
}

std::expected<void, VelkorError> VelkorApi::set_relay_priority(protocol::RelayPriority priority) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return run_core(*guard, [&](engine::Velkor& core) {
    // The update takes a whole RelaySettings, so the current one is copied and a single field
    // changed; starting from a default object would reset the other fields. Reading and writing
    // back happen under one guard, so another holder of the protocol lock cannot change the
    // settings in between and have its change overwritten.
    protocol::RelaySettings relay = core.config().relay;
    relay.priority = priority;
    return core.update_relay_config(relay);
  });
}

// The return type has no room for an error, so a failed lock yields default-constructed settings.
// A caller cannot tell these from real ones.
protocol::RelaySettings VelkorApi::relay_settings() {
  auto guard = lock_protocol();
  if (!guard) return protocol::RelaySettings{};
  // The lambda returns by value, so the settings are copied while the lock is still held.
  return with_core(*guard, [](engine::Velkor& core) { return core.config().relay; });
}

std::expected<void, VelkorError> VelkorApi::set_battery_state(std::uint8_t level, bool is_charging) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // This core call reports no result, so the method's one possible error is a failed lock. The
  // level goes to the core as given, with no range check here.
  with_core(*guard, [&](engine::Velkor& core) { core.set_battery_state(level, is_charging); });
  return {};
}

std::optional<std::uint8_t> VelkorApi::get_battery_level() {
  auto guard = lock_protocol();
  if (!guard) return std::nullopt;
  return with_core(*guard, [](engine::Velkor& core) { return core.battery_level(); });
}

// False stands both for "not charging" and for a lock that could not be taken.
bool VelkorApi::get_is_charging() {
  auto guard = lock_protocol();
  if (!guard) return false;
  return with_core(*guard, [](engine::Velkor& core) { return core.is_charging(); });
}

MeshRelayTunables VelkorApi::get_mesh_relay_tunables() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) {
    // Refers to the core's live configuration, so the result must be filled in inside this lambda,
    // while the lock is held. Do not let the reference leave it.
    const protocol::MeshRelayConfig& m = core.config().mesh_relay;
    // Field names match the configuration except for jitter_scale_divisor, which is read from
    // dense_neighbor_threshold. The four durations go through whole_millis, so a setting shorter
    // than a millisecond is shown to the host as 0.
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

MeshRelayStats VelkorApi::get_mesh_relay_stats() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) {
    const reliability::MeshRelayState& relay = core.mesh_relay();
    const reliability::MeshRelayCounters& c = relay.counters;
    // Two of these values are not taken from the counters: queue_length is the size of the forward
    // queue at the moment of the call, and seen_set_duplicates is asked of the seen set. Being
    // read under one guard, they belong to the same moment as the counters.
    return MeshRelayStats{.frames_relayed = c.frames_relayed,
                          .send_attempts = c.send_attempts,
                          .frames_queued = c.frames_queued,
                          .queue_length = relay.forward_queue.size(),
                          .already_seen = c.already_seen,
                          .neighbour_held = c.neighbour_held,
                          .peer_rate_limited = c.peer_rate_limited,
                          .queue_full = c.queue_full,
                          .budget_exhausted = c.budget_exhausted,
                          .expired = c.expired,
                          .hop_limit_reached = c.hop_limit_reached,
                          .ttl_clamped = c.ttl_clamped,
                          .seen_set_duplicates = relay.seen.duplicates()};
  });
}

CustodyStats VelkorApi::get_custody_stats() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) { return core.custody().stats(); });
}

std::expected<void, VelkorError> VelkorApi::erase_custody() {
  auto guard = lock_protocol_recovering();
  return run_core(guard, [](engine::Velkor& core) { return core.erase_custody(); });
}

DedupStats VelkorApi::get_dedup_stats() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) {
    const reliability::DeduplicatorStats stats = core.deduplicator().stats();
    // Maps the engine's names to the host's: tracked becomes entry_count and recent becomes
    // recent_count. The mode is copied into its own string, so the result does not depend on
    // storage behind mode_text.
    return DedupStats{.entry_count = stats.tracked,
                      .recent_count = stats.recent,
                      .fill_percent = stats.fill_percent,
                      .mode = std::string(reliability::mode_text(stats.mode))};
  });
}

std::uint64_t VelkorApi::get_retry_queue_size() {
  auto guard = lock_protocol_recovering();
  // The braces make the compiler reject a size type that would not fit in 64 bits without
  // narrowing.
  return with_core(guard, [](engine::Velkor& core) { return std::uint64_t{core.retry_queue().size()}; });
}

std::uint64_t VelkorApi::get_pending_ack_count() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) { return std::uint64_t{core.ack_manager().size()}; });
}

// This and the other visualizer readers take the lock of visualizer_ and not the protocol lock, so
// they do not hold up protocol calls by themselves. The entries are copied out while that lock is
// held.
std::vector<MessageStatsEntry> VelkorApi::get_message_stats() {
  auto view = lock_or_recover(visualizer_, kVisualizerField);
  std::vector<MessageStatsEntry> entries;
  entries.reserve(view->messages.size());
  for (const protocol::MessageRecord& record : protocol::message_stats(*view)) {
    // Status is derived from delivered_at_ms alone: "delivered" when it is set, otherwise
    // "pending". There is no separate text for a message that failed.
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
  // With no median to report the host gets 0, so 0 can mean "no data" as well as a true median.
  // get_median_latency follows the same rule.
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

// The one visualizer reader here that reports a lock failure, since its return type can carry an
// error. The snapshot is taken first and then copied field by field into the host's types.
std::expected<Topology, VelkorError> VelkorApi::get_topology() {
  auto view = lock_or_fail(visualizer_, kVisualizerField);
  if (!view) return std::unexpected(std::move(view.error()));
  const protocol::Topology snapshot = protocol::topology_snapshot(**view, *clock_);
  Topology topology;
  for (const protocol::TopologyNode& node : snapshot.nodes) {
    // The numeric relay flag becomes a role text, any nonzero value giving "Relay". Distance is
    // left empty for each node, as the snapshot is not consulted for one.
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
