// TransportManager: the registry of links (one per kind), the DORS router,
// per-link delivery statistics, the peers that accept the binary wire form
// and the battery state the links' metrics need; sends with fallback and
// raises the DORS events. No lock of its own: it is used under the engine's
// protocol lock, and each link guards its own state.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/message.h"
#include "platform/time/clock.h"
#include "protocol/protocol_error.h"
#include "transport/router/dors_router.h"
#include "transport/dors_decision_record.h"
#include "transport/link_stats.h"
#include "transport/transport.h"

namespace velkor::protocol {
class ProtocolEvent;
enum class EscalationReason : std::uint8_t;
}  // namespace velkor::protocol

namespace velkor::transport {

class NostrTransport;

// Peers that advertised the binary wire form; the set is emptied when a new
// peer arrives while it holds this many.
inline constexpr std::size_t WIRE_V1_PEERS_CAP = 4096;
// A repeated BLE-to-Wi-Fi-Direct escalation with the same reason is
// announced at most once per this many seconds.
inline constexpr std::uint64_t ESCALATION_REPEAT_WINDOW_SECS = 30;

// Links that reach only the peers in their radio range.
inline bool is_mesh_kind(protocol::TransportType kind) {
  return kind == protocol::TransportType::Ble || kind == protocol::TransportType::WifiDirect;
}

using EventEmitter = std::function<void(protocol::ProtocolEvent)>;
using ProtocolResult = std::expected<void, protocol::ProtocolError>;

struct TransportSnapshot {
  std::map<protocol::TransportType, TransportStatus> statuses;  // every registered link
  router::MetricsTable metrics;                       // the Available ones, merged
};

struct MeshNeighbor {
  std::string peer_id;
  std::optional<std::int16_t> rssi;
  protocol::TransportType kind = protocol::TransportType::Ble;
  friend bool operator==(const MeshNeighbor&, const MeshNeighbor&) = default;
};

class TransportManager {
 public:
  TransportManager(const router::DorsConfig& config, std::shared_ptr<const platform::time::Clock> clock);

  // Registry. A link registered under a kind replaces the one held there.
  void register_transport(protocol::TransportType kind, std::shared_ptr<Transport> link);
  std::shared_ptr<Transport> get_transport(protocol::TransportType kind) const;
  // Also forgets the kind's statistics and, when it is current, `current`.
  void remove_transport(protocol::TransportType kind);
  std::vector<protocol::TransportType> registered_types() const;
  // The Nostr link, when the link registered as Nostr is one; else null.
  // The helpers below do nothing (and give their "none" answer) without it.
  std::shared_ptr<NostrTransport> nostr_link() const;
  std::optional<std::string> nostr_public_key() const;
  // Records the peer's Nostr key at the Nostr link, or forgets it when none
  // is given.
  void set_nostr_peer_key(std::string_view peer, std::optional<std::string> key);
  void forget_nostr_peer_key(std::string_view peer);
  // Whether frames go out sealed (kind 1059) or plain (kind 4).
  void set_nostr_send_option(bool seal_frames);
  // 0 queued, 1 already queued, 2 discovery disabled (also without a Nostr
  // link), 3 too many look-ups waiting.
  std::uint8_t request_username_lookup(std::string_view username);
  void publish_discovery_claim(std::string_view username, std::string record);
  void publish_discovery_retraction(std::string_view username, std::string record);
  void queue_key_package_publication(std::string_view slot_id, Bytes record);

  // Queries.
  router::MetricsTable available_transports() const;
  TransportSnapshot transport_snapshot() const;
  // Available kinds among Internet, Reticulum and Nostr.
  std::vector<protocol::TransportType> available_types() const;
  // Wi-Fi Direct peers, then BLE peers, each peer once.
  std::vector<MeshNeighbor> mesh_neighbors() const;
  // mesh_neighbors().size(); copies no peer list unless both links have
  // peers, where a peer reachable over both must count once.
  std::size_t mesh_neighbor_count() const;
  bool transport_lists_peer(protocol::TransportType kind, std::string_view peer) const;
  bool has_direct_link(protocol::TransportType kind, std::string_view peer) const;
  std::optional<protocol::TransportType> direct_link_transport(std::string_view peer) const;
  bool should_escalate_to_wifi() const { return router_.should_escalate_to_wifi(); }

  // Lifecycle and polling.
  ProtocolResult start_all();
  ProtocolResult stop_all();
  std::optional<std::pair<protocol::TransportType, core::Message>> receive_next();
  // The engine's verdict on a message receive_next() gave, for the link of
  // `kind` (Transport::settle_received).
  void settle_received(protocol::TransportType kind, const platform::codec::Uuid& message_id,
                       const core::SenderHash& sender, bool taken);

  // Wire form.
  void set_wire_v1_peer(const std::string& peer, bool accepts);
  const std::unordered_set<std::string>& wire_v1_peers() const { return wire_v1_peers_; }
  // A copy flagged for the binary form when the recipient takes it and the
  // message is not flagged yet; none otherwise.
  std::optional<core::Message> upgrade_wire_format(const core::Message& message) const;

  // Sending.
  // The router's choice, then the other links. When a mesh link refused the
  // frame as too large and every other refusal was for the size or that the
  // peer is not reachable, the refusal is the size one (MessageTooLarge); a
  // relay's size refusal is the answer only when no link said the peer is
  // not reachable.
  ProtocolResult send_with_fallback(const core::Message& message);
  ProtocolResult send_via(const core::Message& message, protocol::TransportType kind);
  std::expected<protocol::TransportType, protocol::ProtocolError> send_to_mesh_neighbor(std::string_view peer,
                                                                              const core::Message& message);

  // Delivery statistics.
  void record_delivery_success(protocol::TransportType kind, std::uint32_t latency_ms, std::uint8_t hops);
  void record_delivery_failure(protocol::TransportType kind);
  const LinkStats* link_stats(protocol::TransportType kind) const;

  // The engine's battery state: level capped at 100.
  void set_battery(std::uint8_t level, bool charging);

  void set_event_emitter(EventEmitter emitter) { event_emitter_ = std::move(emitter); }
  // Installs (or, with an empty hook, removes) the telemetry hook and whether
  // it wants per-link score breakdowns.
  void set_telemetry_hook(TelemetryHook hook, bool details);
  // Hands the event to the emitter; dropped when none is installed.
  void emit_event(protocol::ProtocolEvent event) const;

  router::DorsRouter& router() { return router_; }
  const router::DorsRouter& router() const { return router_; }
  std::optional<protocol::TransportType> current() const { return current_; }

 private:
  TransportMetrics merged_metrics(protocol::TransportType kind, const Transport& link) const;
  const Transport* available_link(protocol::TransportType kind) const;
  void hand_to_hook(DorsDecisionRecord record) const;
  // Announces a BLE-to-Wi-Fi-Direct escalation unless the same reason was
  // announced within the repeat window.
  void announce_escalation(std::uint64_t at_ms);
  void announce_fallback_success(protocol::TransportType candidate, std::optional<protocol::TransportType> previous,
                                 bool escalation, std::uint64_t at_ms,
                                 const std::optional<std::vector<router::TransportScore>>& scores);

  std::shared_ptr<const platform::time::Clock> clock_;
  EventEmitter event_emitter_;
  TelemetryHook telemetry_hook_;
  std::map<protocol::TransportType, std::shared_ptr<Transport>> transports_;
  std::map<protocol::TransportType, LinkStats> link_stats_;
  std::unordered_set<std::string> wire_v1_peers_;
  router::DorsRouter router_;
  std::optional<std::pair<protocol::EscalationReason, platform::time::Instant>> last_escalation_;
  std::optional<std::pair<std::uint8_t, bool>> battery_;
  std::optional<protocol::TransportType> current_;
  bool telemetry_details_ = false;
};

}  // namespace velkor::transport
