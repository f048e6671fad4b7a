// The records the host-API methods hand to the host: run state, statistics,
// topology and link metrics in their host forms. Value types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reliability/custody/custody_stats.h"

namespace velkor::ffi {

// The host-layer mirror of the engine's run state.
enum class ProtocolState : std::uint8_t { Stopped = 0, Running = 1, Paused = 2 };

// "Stopped", "Running", "Paused": the state as refusals name it.
inline std::string_view protocol_state_name(ProtocolState state) {
  switch (state) {
    case ProtocolState::Stopped: return "Stopped";
    case ProtocolState::Running: return "Running";
    case ProtocolState::Paused: return "Paused";
  }
  return "Stopped";
}

struct DedupStats {
  std::uint64_t entry_count = 0;
  std::uint64_t recent_count = 0;
  std::uint8_t fill_percent = 0;
  std::string mode;  // "HashMap" or "BloomFilter"
  friend bool operator==(const DedupStats&, const DedupStats&) = default;
};

// The live mesh-relay section, durations in whole milliseconds.
struct MeshRelayTunables {
  std::uint8_t max_ttl = 0;
  std::uint8_t dense_max_ttl = 0;
  std::uint64_t jitter_scale_divisor = 0;
  std::uint64_t fanout = 0;
  std::uint64_t jitter_min_ms = 0;
  std::uint64_t jitter_max_ms = 0;
  float rate_per_sec = 0.0F;
  float burst = 0.0F;
  float peer_rate_per_sec = 0.0F;
  float peer_burst = 0.0F;
  std::uint64_t queue_capacity = 0;
  float bias_min_scale = 0.0F;
  std::uint64_t bias_max_handicap_ms = 0;
  std::uint64_t activity_window_ms = 0;
  std::uint64_t activity_min_forwards = 0;
  std::uint32_t activity_idle_windows = 0;
  friend bool operator==(const MeshRelayTunables&, const MeshRelayTunables&) = default;
};

// The mesh relay's thirteen counters and gauges.
struct MeshRelayStats {
  std::uint64_t frames_relayed = 0;
  std::uint64_t send_attempts = 0;
  std::uint64_t frames_queued = 0;
  std::uint64_t queue_length = 0;  // a reading, not a counter
  std::uint64_t already_seen = 0;
  std::uint64_t neighbour_held = 0;
  std::uint64_t peer_rate_limited = 0;
  std::uint64_t queue_full = 0;
  std::uint64_t budget_exhausted = 0;
  std::uint64_t expired = 0;
  std::uint64_t hop_limit_reached = 0;
  std::uint64_t ttl_clamped = 0;
  std::uint64_t seen_set_duplicates = 0;
  friend bool operator==(const MeshRelayStats&, const MeshRelayStats&) = default;
};

// The custodian's twenty-two counters, as the store keeps them.
using CustodyStats = reliability::custody::CustodyStats;

struct MessageStatsEntry {
  std::string message_id;
  std::uint64_t sent_at_ms = 0;
  std::optional<std::uint64_t> delivered_at_ms;
  std::uint8_t hop_count = 0;
  std::string status;  // "delivered" or "pending"
  friend bool operator==(const MessageStatsEntry&, const MessageStatsEntry&) = default;
};

struct TopologyNode {
  std::string id;
  std::string role;                       // "Normal" or "Relay"
  std::optional<std::uint16_t> distance;  // never filled in
  std::optional<std::uint8_t> connected;
  std::uint32_t local = 0;
  std::uint64_t last_seen_ms = 0;
  friend bool operator==(const TopologyNode&, const TopologyNode&) = default;
};

struct TopologyLink {
  std::string from;
  std::string to;
  std::string transport;  // "Internet", "BLE", "WiFiDirect", "Reticulum", "Nostr"
  float weight = 0.0F;
  friend bool operator==(const TopologyLink&, const TopologyLink&) = default;
};

struct Topology {
  std::vector<TopologyNode> nodes;
  std::vector<TopologyLink> links;
  std::vector<MessageStatsEntry> messages;  // always empty here
  friend bool operator==(const Topology&, const Topology&) = default;
};

// One link's metrics as the host reads them.
struct HostTransportMetrics {
  std::uint32_t reserved_1 = 0;
  std::uint32_t reserved_2 = 0;
  std::uint32_t reserved_3 = 0;
  std::uint32_t reserved_4 = 0;
  float loss_rate = 0.0F;
  std::uint32_t latency_ms = 0;
  std::optional<std::int16_t> rssi_dbm;
  std::optional<std::uint64_t> bandwidth_bps;
  std::optional<float> congestion;
  std::optional<std::uint32_t> queued_messages;
  std::optional<std::uint8_t> battery_level;
  std::optional<bool> is_charging;
  std::optional<std::uint8_t> load_level;
  std::optional<bool> extended_scoring;
  std::optional<float> success_rate;
  std::optional<float> failure_rate;
  std::optional<float> avg_hop_count;
  std::optional<float> energy_cost;
  friend bool operator==(const HostTransportMetrics&, const HostTransportMetrics&) = default;
};

}  // namespace velkor::ffi
