// An engine ("alice") with a fake BLE link for the relay road tests: frames
// for others arrive through the link as if a neighbour handed them over,
// and the forwarding queue can be filled directly.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../outbound_fixture.h"
#include "reliability/mesh_relay.h"

namespace velkor::engine::testing {

// A frame from `sender` to `recipient` with a fresh id, as a neighbour
// `from` handed it over (the sender itself unless given).
inline core::Message relayed_frame(std::string sender, std::string recipient, std::uint8_t ttl = 8,
                                   std::optional<std::string> from = std::nullopt) {
  core::Message frame;
  frame.id = platform::codec::Uuid::v4();
  frame.app_id = "chat";
  frame.content = "for someone else";
  frame.ttl = ttl;
  frame.transport_peer_id = from ? std::move(from) : std::optional(sender);
  frame.sender = std::move(sender);
  frame.recipient = std::move(recipient);
  return frame;
}

// Custody on, strangers' deposits taken (8 frames, 64 KiB each).
inline EngineConfig custodian_config(EngineConfig config = valid_config()) {
  config.protocol.custody.enabled = true;
  config.protocol.custody.stranger_max_entries = 8;
  config.protocol.custody.stranger_max_bytes = 65'536;
  return config;
}

// Neighbour names n0, n1, ... with the given signal readings.
inline std::vector<std::string> neighbor_names(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) names.push_back("n" + std::to_string(i));
  return names;
}

struct RelayFixture : OutboundFixture {
  explicit RelayFixture(EngineConfig config = valid_config(), std::vector<std::string> neighbors = {"bob"},
                        std::vector<std::optional<std::int16_t>> rssi = {})
      : OutboundFixture(std::move(config)) {
    ble = add_link(protocol::TransportType::Ble, std::move(neighbors), std::move(rssi));
    start();
  }

  // Hands the frame to the receive core through the link; nothing of it is
  // delivered here.
  void receive(core::Message frame) {
    ble->inbox.push_back(std::move(frame));
    EXPECT_FALSE(engine->receive_message_core().has_value());
  }

  reliability::MeshRelayState& relay() { return engine->mesh_relay(); }
  const reliability::MeshRelayCounters& counters() { return engine->mesh_relay().counters; }
  platform::time::Instant now() const { return clock->now_monotonic(); }

  // Queues the frame as due now, as admission would have after its hold-back.
  void queue_due(core::Message message, std::optional<std::string> arrival = std::nullopt,
                 std::vector<std::string> holders = {}) {
    relay().seen.check_and_mark_seen(reliability::SeenKey::of(message));
    relay().forward_queue.push_back(reliability::QueuedRelayFrame{.message = std::move(message),
                                                                  .holders = std::move(holders),
                                                                  .arrival_peer = std::move(arrival),
                                                                  .custody_class = std::nullopt,
                                                                  .redelivery_neighbor = std::nullopt,
                                                                  .due_at = now()});
  }

  std::vector<std::string> sent_to() const {
    std::vector<std::string> peers;
    for (const auto& [peer, message] : ble->sent_to_peer) peers.push_back(peer);
    return peers;
  }

  std::shared_ptr<FakeLink> ble;
};

}  // namespace velkor::engine::testing
