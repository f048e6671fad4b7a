/*
 * Translates the host's flat configuration record into the nested configuration the engine is
 * built from. to_engine_config starts from default-constructed protocol and router settings and
 * writes the record's values over them, leaving untouched whatever the record has no field for.
 * The two optional override blocks go through helpers that fall back to defaults, while plain
 * fields are copied as they are. The mapping holds no state, takes no locks and checks no ranges,
 * so bad values pass straight through to the engine.
 */
#include "ffi/api/velkor_config.h"

namespace velkor::ffi {

namespace {

using protocol::ConfigDuration;

// Merges field by field, so a host may set a single value. With max_ttl given as 5 and fanout
// absent, the section has a TTL of 5 and the default fanout. An explicit 0 counts as given and
// replaces the default.
protocol::MeshRelayConfig mesh_relay_section(const std::optional<MeshRelayOverrides>& overrides) {
  protocol::MeshRelayConfig section;  // the defaults
  if (!overrides) return section;
  const MeshRelayOverrides& o = *overrides;
  section.max_ttl = o.max_ttl.value_or(section.max_ttl);
  section.dense_max_ttl = o.dense_max_ttl.value_or(section.dense_max_ttl);
  section.dense_neighbor_threshold = o.jitter_scale_divisor.value_or(section.dense_neighbor_threshold);
  section.fanout = o.fanout.value_or(section.fanout);
  // Durations are tested for presence instead of using value_or, because the host sends plain
  // milliseconds and the section stores a ConfigDuration: 250 becomes from_millis(250).
  if (o.jitter_min_ms) section.jitter_min = ConfigDuration::from_millis(*o.jitter_min_ms);
  if (o.jitter_max_ms) section.jitter_max = ConfigDuration::from_millis(*o.jitter_max_ms);
  section.rate_per_sec = o.rate_per_sec.value_or(section.rate_per_sec);
  section.burst = o.burst.value_or(section.burst);
  section.peer_rate_per_sec = o.peer_rate_per_sec.value_or(section.peer_rate_per_sec);
  section.peer_burst = o.peer_burst.value_or(section.peer_burst);
  section.queue_capacity = o.queue_capacity.value_or(section.queue_capacity);
  section.bias_min_scale = o.bias_min_scale.value_or(section.bias_min_scale);
  if (o.bias_max_handicap_ms) section.bias_max_handicap = ConfigDuration::from_millis(*o.bias_max_handicap_ms);
  if (o.activity_window_ms) section.activity_window = ConfigDuration::from_millis(*o.activity_window_ms);
  section.activity_min_forwards = o.activity_min_forwards.value_or(section.activity_min_forwards);
  section.activity_idle_windows = o.activity_idle_windows.value_or(section.activity_idle_windows);
  return section;
}

// Without an override block the section is returned with its defaults, including drop_newest. With
// a block, each limit falls back separately.
protocol::CustodyConfig custody_section(const std::optional<CustodyOverrides>& overrides) {
  protocol::CustodyConfig section;  // the defaults
  if (!overrides) return section;
  const CustodyOverrides& o = *overrides;
  section.enabled = o.enabled.value_or(section.enabled);
  section.hold_ms = o.hold_ms.value_or(section.hold_ms);
  section.max_entries_per_depositor = o.max_entries_per_depositor.value_or(section.max_entries_per_depositor);
  section.max_bytes_per_depositor = o.max_bytes_per_depositor.value_or(section.max_bytes_per_depositor);
  section.max_entries = o.max_entries.value_or(section.max_entries);
  section.max_bytes = o.max_bytes.value_or(section.max_bytes);
  section.stranger_max_entries = o.stranger_max_entries.value_or(section.stranger_max_entries);
  section.stranger_max_bytes = o.stranger_max_bytes.value_or(section.stranger_max_bytes);
  // Reduces the policy to a flag. Comparing an empty optional with a value yields false, so once a
  // block is present, an unset policy gives false just as DropOldest does.
  section.drop_newest = o.overflow_policy == protocol::OverflowPolicy::DropNewest;
  return section;
}

}  // namespace

// Plain fields have no absent state, so the record's own initial values win over the engine's
// defaults: a host that leaves initial_ttl alone sends 0, not the default TTL. A new field in
// VelkorConfig has no effect until it is assigned here.
engine::EngineConfig to_engine_config(const VelkorConfig& config) {
  protocol::ProtocolConfig p;  // the fixed sections keep their built-in values
  p.app_id = config.app_id;
  p.user_id = config.user_id;
  p.enable_ble = config.ble_enabled;
  p.enable_wifi_direct = config.wifi_direct_enabled;
  p.enable_internet = config.internet_enabled;
  p.enable_reticulum = config.reticulum_enabled;
  p.enable_nostr = config.nostr_enabled;
  p.nostr_link_option = config.nostr_send_option;
  p.nostr_cold_contact_enabled = config.nostr_cold_contact_enabled;
  p.nostr_username_discovery_enabled = config.nostr_username_discovery_enabled;
  p.initial_ttl = config.initial_ttl;

  p.encryption.enabled = config.encryption_enabled;
  p.encryption.require_encryption = config.require_encryption;
  p.encryption.auto_key_exchange = config.auto_key_exchange;
  p.encryption.auto_establish_sessions = config.auto_establish_sessions;
  p.encryption.sealed_envelope_enabled = config.sealed_envelope_enabled;
  p.encryption.rich_payload_enabled = config.rich_messages_enabled;
  // The two sides use different names for this switch, as they do for rich messages and retry
  // pacing, so search for both when tracing a setting.
  p.encryption.decrypt_failure_recovery = config.withhold_ack_on_decrypt_failure;
  p.encryption.pending_queue.max_pending_per_peer = config.max_pending_per_peer;
  p.encryption.pending_queue.max_pending_global = config.max_pending_global;
  p.encryption.pending_queue.pending_ttl_ms = config.pending_ttl_ms;
  p.encryption.pending_queue.overflow_policy = config.pending_overflow_policy;

  p.retry.budget_enabled = config.retry_pacing_enabled;

  p.group.max_group_members = config.max_group_members;
  p.group.relay_enabled = config.group_relay_enabled;
  p.group.relay_broadcast_enabled = config.group_relay_broadcast_enabled;
  p.group.mls_option = config.mls_group_option;

  // These assignments replace the whole section, so any change to p.mesh_relay or p.custody made
  // earlier in this function would be lost.
  p.mesh_relay = mesh_relay_section(config.mesh_relay);
  p.custody = custody_section(config.custody);

  p.require_transport_identity = config.require_transport_identity;
  p.wire_v1_enabled = config.wire_v1_enabled;
  p.data_layer_enabled = config.data_layer_enabled;
  p.control_freshness_check = config.require_control_freshness;

  transport::router::DorsConfig dors;  // the router's defaults
  // The one router setting the record carries; the others can be changed on a live engine through
  // update_dors_config.
  dors.prefer_online = config.prefer_online;
  return engine::EngineConfig{.protocol = std::move(p), .dors = dors};
}

}  // namespace velkor::ffi
