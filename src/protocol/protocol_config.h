// ProtocolConfig: the one configuration record of the protocol core, in
// sections that each subsystem reads. Members the host's configuration
// record carries start at zero or false; the others hold the values the
// engine fixes when it builds the record. Checked by validate_config.
// Value type.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/config_duration.h"
#include "protocol/config_enums.h"

namespace velkor::protocol {

struct AckConfig {
  std::uint64_t default_timeout_ms = 10'000;
  std::uint64_t max_pending_acks = 1000;
  friend bool operator==(const AckConfig&, const AckConfig&) = default;
};

struct RetryConfig {
  std::uint64_t initial_delay_ms = 1000;
  std::uint64_t max_delay_ms = 300'000;
  std::uint64_t outbox_max_lifetime_ms = 604'800'000;           // 7 days
  std::uint64_t pending_message_max_lifetime_ms = 604'800'000;  // 7 days
  std::uint32_t max_retries = 10;
  float backoff_multiplier = 2.0F;
  bool budget_enabled = false;  // the token budget of the retry pass and paced outbox flushes
  friend bool operator==(const RetryConfig&, const RetryConfig&) = default;
};

struct DedupConfig {
  std::uint64_t max_tracked_messages = 5000;
  std::uint64_t retention_time_secs = 604'800;
  std::uint64_t bloom_filter_bits = 1'048'576;
  std::uint64_t bloom_hash_count = 7;
  std::uint64_t bloom_filter_count = 4;
  std::uint64_t bloom_rotation_secs = 900;
  bool bloom_enabled = false;  // Bloom-filter mode instead of the exact seen set
  friend bool operator==(const DedupConfig&, const DedupConfig&) = default;
};

struct ReliabilityConfig {
  DedupConfig dedup;
  friend bool operator==(const ReliabilityConfig&, const ReliabilityConfig&) = default;
};

// Messages waiting for a session with their recipient.
struct PendingQueueConfig {
  std::uint64_t max_pending_per_peer = 0;
  std::uint64_t max_pending_global = 0;
  std::uint64_t pending_ttl_ms = 0;
  OverflowPolicy overflow_policy = OverflowPolicy::DropOldest;
  std::uint64_t max_bytes_per_peer = 4'194'304;
  std::uint64_t max_bytes_global = 33'554'432;
  friend bool operator==(const PendingQueueConfig&, const PendingQueueConfig&) = default;
};

struct EncryptionConfig {
  bool enabled = false;
  bool require_encryption = false;
  bool auto_key_exchange = false;
  bool auto_establish_sessions = false;
  bool sealed_envelope_enabled = false;
  bool rich_payload_enabled = false;
  bool decrypt_failure_recovery = false;  // withhold the acknowledgement of undecryptable messages
  PendingQueueConfig pending_queue;
  friend bool operator==(const EncryptionConfig&, const EncryptionConfig&) = default;
};

struct GroupConfig {
  std::uint64_t max_group_members = 0;
  bool relay_enabled = false;            // register groups with the internet relay
  bool relay_broadcast_enabled = false;  // one relay broadcast instead of per-member sends
  bool mls_option = false;               // handed to the MLS manager's settings
  friend bool operator==(const GroupConfig&, const GroupConfig&) = default;
};

struct MeshRelayConfig {
  std::uint8_t max_ttl = 8;
  std::uint8_t dense_max_ttl = 5;
  std::uint64_t dense_neighbor_threshold = 6;
  std::uint64_t fanout = 3;
  ConfigDuration jitter_min = ConfigDuration::from_millis(20);
  ConfigDuration jitter_max = ConfigDuration::from_millis(200);
  float rate_per_sec = 10.0F;
  float burst = 30.0F;
  float peer_rate_per_sec = 5.0F;
  float peer_burst = 15.0F;
  std::uint64_t queue_capacity = 256;
  float bias_min_scale = 0.25F;
  ConfigDuration bias_max_handicap = ConfigDuration::from_millis(400);
  ConfigDuration activity_window = ConfigDuration::from_millis(60'000);
  std::uint64_t activity_min_forwards = 3;
  std::uint32_t activity_idle_windows = 2;
  std::uint64_t seen_capacity = 8192;  // relay seen set
  std::uint64_t seen_ttl_secs = 600;
  friend bool operator==(const MeshRelayConfig&, const MeshRelayConfig&) = default;
};

// Messages held for peers that are out of reach.
struct CustodyConfig {
  bool enabled = false;
  std::uint64_t hold_ms = 21'600'000;  // 6 hours
  std::uint64_t max_entries_per_depositor = 64;
  std::uint64_t max_bytes_per_depositor = 2'097'152;
  std::uint64_t max_entries = 512;
  std::uint64_t max_bytes = 16'777'216;
  std::uint64_t stranger_max_entries = 0;
  std::uint64_t stranger_max_bytes = 0;
  bool drop_newest = false;  // refuse the new frame instead of evicting older ones
  friend bool operator==(const CustodyConfig&, const CustodyConfig&) = default;
};

// Whether and how this device carries traffic for others.
struct RelaySettings {
  bool relaying_enabled = true;
  RelayPriority priority = RelayPriority::Normal;
  std::uint8_t min_battery_percent = 30;
  friend bool operator==(const RelaySettings&, const RelaySettings&) = default;
};

struct ProtocolConfig {
  std::string app_id;
  std::string user_id;

  bool enable_ble = false;
  bool enable_wifi_direct = false;
  bool enable_internet = false;
  bool enable_reticulum = false;
  bool enable_nostr = false;
  bool nostr_link_option = false;  // pushed into the Nostr link at start
  bool nostr_cold_contact_enabled = false;
  bool nostr_username_discovery_enabled = false;

  std::uint8_t initial_ttl = 0;

  AckConfig ack;
  RetryConfig retry;
  ReliabilityConfig reliability;
  EncryptionConfig encryption;
  GroupConfig group;
  MeshRelayConfig mesh_relay;
  CustodyConfig custody;

  bool require_transport_identity = false;
  bool wire_v1_enabled = false;
  bool data_layer_enabled = false;
  bool control_freshness_check = false;

  RelaySettings relay;

  friend bool operator==(const ProtocolConfig&, const ProtocolConfig&) = default;
};

}  // namespace velkor::protocol
