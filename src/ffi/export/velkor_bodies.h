// The bodies behind the Velkor object's exports: each takes the lifted
// arguments, calls the one host-API method the export stands for and hands
// back its result or boundary error. Thread-safe as VelkorApi is.
#pragma once

#include <cstdint>
#include <expected>

#include "ffi/export/table_types.h"

namespace velkor::ffi::bodies {

using namespace table;

std::expected<NewHandle, VelkorError> velkor_new(VelkorConfig config);

std::expected<void, VelkorError> velkor_start(VelkorApi& api);
std::expected<void, VelkorError> velkor_stop(VelkorApi& api);
std::expected<void, VelkorError> velkor_pause(VelkorApi& api);
std::expected<void, VelkorError> velkor_resume(VelkorApi& api);
std::expected<void, VelkorError> velkor_process(VelkorApi& api);
ProtocolState velkor_get_state(VelkorApi& api);
// Charging false.
std::expected<void, VelkorError> velkor_set_battery_level(VelkorApi& api, std::uint8_t level);
std::expected<void, VelkorError> velkor_set_battery_state(VelkorApi& api, std::uint8_t level, bool is_charging);
OptionalU8 velkor_get_battery_level(VelkorApi& api);
bool velkor_get_is_charging(VelkorApi& api);
void velkor_notify_app_state(VelkorApi& api, AppState state);
std::expected<void, VelkorError> velkor_set_relay_priority(VelkorApi& api, RelayPriority priority);
std::expected<void, VelkorError> velkor_update_relay_config(VelkorApi& api, RelayConfig config);
RelayPriority velkor_get_relay_priority(VelkorApi& api);
RelayConfig velkor_get_relay_config(VelkorApi& api);
bool velkor_is_relay(VelkorApi& api);
MeshRelayStats velkor_get_mesh_relay_stats(VelkorApi& api);
MeshRelayTunables velkor_get_mesh_relay_tunables(VelkorApi& api);
std::expected<void, VelkorError> velkor_update_ack_config(VelkorApi& api, AckConfig config);
std::expected<void, VelkorError> velkor_update_dedup_config(VelkorApi& api, DedupConfig config);
std::expected<void, VelkorError> velkor_update_retry_config(VelkorApi& api, RetryConfig config);
std::uint64_t velkor_get_pending_ack_count(VelkorApi& api);
std::uint64_t velkor_get_retry_queue_size(VelkorApi& api);
DedupStats velkor_get_dedup_stats(VelkorApi& api);
std::expected<void, VelkorError> velkor_erase_custody(VelkorApi& api);
CustodyStats velkor_get_custody_stats(VelkorApi& api);
std::expected<Topology, VelkorError> velkor_get_topology(VelkorApi& api);
MessageStatsList velkor_get_message_stats(VelkorApi& api);
LockDiagnostics velkor_protocol_lock_diagnostics(VelkorApi& api);

DorsConfig velkor_get_dors_config(VelkorApi& api);
std::expected<void, VelkorError> velkor_update_dors_config(VelkorApi& api, DorsConfig config);
OptionalTransportMetrics velkor_get_transport_metrics(VelkorApi& api, TransportType transport_type);
// Discards both arguments; the first call in the process logs a warning.
void velkor_update_transport_metrics(VelkorApi& api, TransportType transport_type, TransportMetrics metrics);
StringList velkor_get_active_transports(VelkorApi& api);
std::expected<void, VelkorError> velkor_remove_transport(VelkorApi& api, TransportType transport_type);
std::expected<void, VelkorError> velkor_force_transport(VelkorApi& api, TransportType transport_type);
bool velkor_should_escalate_to_wifi(VelkorApi& api);
float velkor_get_delivery_success_rate(VelkorApi& api);
std::uint8_t velkor_get_median_hops(VelkorApi& api);
std::uint64_t velkor_get_median_latency(VelkorApi& api);

void velkor_set_event_callback(VelkorApi& api, EventCallbackArg callback);
OptionalString velkor_poll_event(VelkorApi& api);
void velkor_emit_test_event(VelkorApi& api);

}  // namespace velkor::ffi::bodies
