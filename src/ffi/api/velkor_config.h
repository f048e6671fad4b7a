// VelkorConfig: the host's one configuration record for a new engine, with
// its optional mesh-relay and custody overrides, and the mapping onto the
// core's configuration (absent overrides take their defaults, everything
// the record does not carry takes the engine's fixed values). Value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/config_enums.h"
#include "engine/engine_config.h"

namespace velkor::ffi {

struct MeshRelayOverrides {
  std::optional<std::uint8_t> max_ttl;
  std::optional<std::uint8_t> dense_max_ttl;
  std::optional<std::uint64_t> jitter_scale_divisor;
  std::optional<std::uint64_t> fanout;
  std::optional<std::uint64_t> jitter_min_ms;
  std::optional<std::uint64_t> jitter_max_ms;
  std::optional<float> rate_per_sec;
  std::optional<float> burst;
  std::optional<float> peer_rate_per_sec;
  std::optional<float> peer_burst;
  std::optional<std::uint64_t> queue_capacity;
  std::optional<float> bias_min_scale;
  std::optional<std::uint64_t> bias_max_handicap_ms;
  std::optional<std::uint64_t> activity_window_ms;
  std::optional<std::uint64_t> activity_min_forwards;
  std::optional<std::uint32_t> activity_idle_windows;
  friend bool operator==(const MeshRelayOverrides&, const MeshRelayOverrides&) = default;
};

struct CustodyOverrides {
  std::optional<bool> enabled;
  std::optional<std::uint64_t> hold_ms;
  std::optional<std::uint64_t> max_entries_per_depositor;
  std::optional<std::uint64_t> max_bytes_per_depositor;
  std::optional<std::uint64_t> max_entries;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::uint64_t> stranger_max_entries;
  std::optional<std::uint64_t> stranger_max_bytes;
  std::optional<protocol::OverflowPolicy> overflow_policy;
  friend bool operator==(const CustodyOverrides&, const CustodyOverrides&) = default;
};

// Fields in the order of the record's wire form.
struct VelkorConfig {
  std::string app_id;
  std::string user_id;
  bool ble_enabled = false;
  bool wifi_direct_enabled = false;
  bool internet_enabled = false;
  bool reticulum_enabled = false;
  bool nostr_enabled = false;
  bool prefer_online = false;
  std::uint8_t initial_ttl = 0;
  bool encryption_enabled = false;
  bool auto_key_exchange = false;
  bool auto_establish_sessions = false;
  bool require_encryption = false;
  std::uint64_t max_pending_per_peer = 0;
  std::uint64_t max_pending_global = 0;
  std::uint64_t pending_ttl_ms = 0;
  protocol::OverflowPolicy pending_overflow_policy = protocol::OverflowPolicy::DropOldest;
  bool retry_pacing_enabled = false;
  std::uint32_t max_group_members = 0;
  bool group_relay_enabled = false;
  bool group_relay_broadcast_enabled = false;
  bool mls_group_option = false;
  bool require_transport_identity = false;
  bool wire_v1_enabled = false;
  bool nostr_send_option = false;
  bool nostr_cold_contact_enabled = false;
  bool nostr_username_discovery_enabled = false;
  bool sealed_envelope_enabled = false;
  bool rich_messages_enabled = false;
  bool withhold_ack_on_decrypt_failure = false;
  std::optional<MeshRelayOverrides> mesh_relay;
  std::optional<CustodyOverrides> custody;
  bool data_layer_enabled = false;
  bool require_control_freshness = false;
  friend bool operator==(const VelkorConfig&, const VelkorConfig&) = default;
};

// The engine's configuration for the record. Does not validate.
engine::EngineConfig to_engine_config(const VelkorConfig& config);

}  // namespace velkor::ffi
