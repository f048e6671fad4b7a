// TopologyView: the small diagnostic picture of the mesh kept for the host's
// debugging screens (nodes, links, tracked messages), and the five read-only
// computations over it. Not internally locked: the owner's mutex is held
// for every call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velkor::platform::time {
class Clock;
}

namespace velkor::protocol {

struct TopologyNode {
  std::string id;
  std::string label;
  std::array<std::uint8_t, 16> device_id{};
  std::uint64_t last_seen_ms = 0;
  std::uint8_t is_local = 0;
  std::uint8_t is_connected = 0;
  std::uint8_t is_relay = 0;  // 0 or 1; counted by the snapshot
  friend bool operator==(const TopologyNode&, const TopologyNode&) = default;
};

struct TopologyLink {
  std::string from;
  std::string to;
  std::uint16_t latency_ms = 0;
  std::uint16_t bandwidth_kbps = 0;
  float weight = 0.0F;
  std::uint8_t transport = 0;  // link kind byte
  friend bool operator==(const TopologyLink&, const TopologyLink&) = default;
};

struct MessageRecord {
  std::optional<std::uint64_t> delivered_at_ms;  // present: delivered
  std::optional<std::uint64_t> latency_ms;
  std::string message_id;
  std::string sender;
  std::string recipient;
  std::uint64_t sent_at_ms = 0;
  std::uint32_t size_bytes = 0;
  std::uint8_t transport = 0;
  std::uint8_t hop_count = 0;
  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

struct TopologyView {
  std::string local_node_id;
  std::unordered_map<std::string, TopologyNode> nodes;
  std::vector<TopologyLink> links;
  std::vector<MessageRecord> messages;
};

struct Topology {
  std::string local_node_id;
  std::vector<TopologyNode> nodes;  // the map's iteration order
  std::vector<TopologyLink> links;
  std::uint64_t node_count = 0;
  std::uint64_t relay_count = 0;
  std::uint64_t link_count = 0;
  float mean_link_weight = 0.0F;
  std::optional<std::uint8_t> diameter;
  std::uint64_t timestamp_secs = 0;  // wall clock; 0 before the epoch
};

// Over delivered records, the sorted hop counts' element at n / 2 (the upper
// middle for an even count); absent when none is delivered.
std::optional<std::uint8_t> median_hop_count(const TopologyView& view);

// The same over the records that carry a latency.
std::optional<std::uint64_t> median_latency_ms(const TopologyView& view);

// Delivered records over all records; 0.0 without records.
float delivery_success_rate(const TopologyView& view);

// Copies of all message records, in order.
std::vector<MessageRecord> message_stats(const TopologyView& view);

// Counts, mean link weight and the hop diameter (all-pairs shortest paths,
// paths of 255 hops or more counting as unreachable).
Topology topology_snapshot(const TopologyView& view, const platform::time::Clock& clock);

}  // namespace velkor::protocol
