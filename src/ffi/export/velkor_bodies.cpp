/*
 * Maps the engine's exported calls onto VelkorApi, keeping no state and taking no lock in the
 * bodies themselves. velkor_new builds the engine and boxes it as the content of a new handle; the
 * other bodies borrow a reference to an engine that already exists and neither own nor release it.
 * Results and errors from the host API go back unchanged. A few bodies reshape their input first:
 * a battery level gains a charging flag, the ack and dedup records are split into fields, and a
 * callback argument is reduced to its proxy.
 */
#include "ffi/export/velkor_bodies.h"

#include <utility>

namespace velkor::ffi::bodies {

std::expected<NewHandle, VelkorError> velkor_new(VelkorConfig config) {
  // The config is this body's own copy, so it can be moved into the engine; nothing may read it
  // after this line.
  auto api = VelkorApi::create(std::move(config));
  // Returning before the box is made means a failed create leaves no handle for the host to
  // release.
  if (!api) return std::unexpected(std::move(api.error()));
  // The handle's content is the shared pointer itself, which is what lets a data store or mesh
  // services handle keep the same engine alive later.
  return NewHandle{HandleBox<VelkorObject>::make(std::move(*api))};
}

std::expected<void, VelkorError> velkor_start(VelkorApi& api) { return api.start(); }
std::expected<void, VelkorError> velkor_stop(VelkorApi& api) { return api.stop(); }
std::expected<void, VelkorError> velkor_pause(VelkorApi& api) { return api.pause(); }
std::expected<void, VelkorError> velkor_resume(VelkorApi& api) { return api.resume(); }
std::expected<void, VelkorError> velkor_process(VelkorApi& api) { return api.process(); }
ProtocolState velkor_get_state(VelkorApi& api) { return api.get_state(); }

std::expected<void, VelkorError> velkor_set_battery_level(VelkorApi& api, std::uint8_t level) {
  // A level of 80 becomes set_battery_state(80, false), so this call states that the device is not
  // charging rather than leaving that open.
  return api.set_battery_state(level, false);
}

std::expected<void, VelkorError> velkor_set_battery_state(VelkorApi& api, std::uint8_t level, bool is_charging) {
  return api.set_battery_state(level, is_charging);
}

OptionalU8 velkor_get_battery_level(VelkorApi& api) { return api.get_battery_level(); }
bool velkor_get_is_charging(VelkorApi& api) { return api.get_is_charging(); }


std::expected<void, VelkorError> velkor_set_relay_priority(VelkorApi& api, RelayPriority priority) {
  return api.set_relay_priority(priority);
}

std::expected<void, VelkorError> velkor_update_relay_config(VelkorApi& api, RelayConfig config) {
  return api.update_relay_config(config);
}

// Reads the full relay settings and picks one field, so this getter and velkor_get_relay_config
// draw on the same source.
RelayPriority velkor_get_relay_priority(VelkorApi& api) { return api.relay_settings().priority; }
RelayConfig velkor_get_relay_config(VelkorApi& api) { return api.relay_settings(); }
bool velkor_is_relay(VelkorApi& api) { return api.is_relay(); }
MeshRelayStats velkor_get_mesh_relay_stats(VelkorApi& api) { return api.get_mesh_relay_stats(); }
MeshRelayTunables velkor_get_mesh_relay_tunables(VelkorApi& api) { return api.get_mesh_relay_tunables(); }

std::expected<void, VelkorError> velkor_update_ack_config(VelkorApi& api, AckConfig config) {
  // The record is unpacked by position: the timeout in milliseconds first, then the limit on
  // pending acks. A field added to AckConfig does not reach the engine until it is passed here
  // too.
  return api.update_ack_config(config.default_timeout_ms, config.max_pending_acks);
}

std::expected<void, VelkorError> velkor_update_dedup_config(VelkorApi& api, DedupConfig config) {
  // Also unpacked by position, but here the count comes first and the time second, in seconds
  // rather than milliseconds.
  return api.update_dedup_config(config.max_tracked_messages, config.retention_time_secs);
}

std::expected<void, VelkorError> velkor_update_retry_config(VelkorApi& api, RetryConfig config) {
  return api.update_retry_config(config);
}

std::uint64_t velkor_get_pending_ack_count(VelkorApi& api) { return api.get_pending_ack_count(); }
std::uint64_t velkor_get_retry_queue_size(VelkorApi& api) { return api.get_retry_queue_size(); }
DedupStats velkor_get_dedup_stats(VelkorApi& api) { return api.get_dedup_stats(); }

std::expected<void, VelkorError> velkor_erase_custody(VelkorApi& api) { return api.erase_custody(); }

CustodyStats velkor_get_custody_stats(VelkorApi& api) { return api.get_custody_stats(); }
std::expected<Topology, VelkorError> velkor_get_topology(VelkorApi& api) { return api.get_topology(); }
MessageStatsList velkor_get_message_stats(VelkorApi& api) { return api.get_message_stats(); }
LockDiagnostics velkor_protocol_lock_diagnostics(VelkorApi& api) { return api.protocol_lock_diagnostics(); }

DorsConfig velkor_get_dors_config(VelkorApi& api) { return api.get_dors_config(); }

std::expected<void, VelkorError> velkor_update_dors_config(VelkorApi& api, DorsConfig config) {
  return api.update_dors_config(config);
}

OptionalTransportMetrics velkor_get_transport_metrics(VelkorApi& api, TransportType transport_type) {
  return api.get_transport_metrics(transport_type);
}

void velkor_update_transport_metrics(VelkorApi& api, TransportType transport_type, TransportMetrics metrics) {
  api.update_transport_metrics(transport_type, metrics);
}

StringList velkor_get_active_transports(VelkorApi& api) { return api.get_active_transports(); }

std::expected<void, VelkorError> velkor_remove_transport(VelkorApi& api, TransportType transport_type) {
  return api.remove_transport(transport_type);
}

std::expected<void, VelkorError> velkor_force_transport(VelkorApi& api, TransportType transport_type) {
  return api.force_transport(transport_type);
}

bool velkor_should_escalate_to_wifi(VelkorApi& api) { return api.should_escalate_to_wifi(); }
float velkor_get_delivery_success_rate(VelkorApi& api) { return api.get_delivery_success_rate(); }
std::uint8_t velkor_get_median_hops(VelkorApi& api) { return api.get_median_hops(); }
std::uint64_t velkor_get_median_latency(VelkorApi& api) { return api.get_median_latency(); }

void velkor_set_event_callback(VelkorApi& api, EventCallbackArg callback) {
  // Only the proxy goes on to the engine; it is moved out, so the callback argument is spent
  // afterwards.
  api.set_event_callback(std::move(callback.proxy));
}

OptionalString velkor_poll_event(VelkorApi& api) { return api.poll_event(); }
void velkor_emit_test_event(VelkorApi& api) { api.emit_test_event(); }

}  // namespace velkor::ffi::bodies
