/*
 * Holds one link per transport kind and answers what routing needs to know of them: which are
 * available, with what metrics, and which peers they list. Metrics are the link's own report,
 * completed with delivery outcomes and the battery state recorded here. An inbound message leaves
 * receive_next() together with its kind, and settle_received() takes the verdict back to that
 * link. The Nostr calls go through nostr_link() and cope with its absence. The methods take no
 * lock themselves, so callers must serialise changes to the shared tables.
 */
#include "transport/transport_manager.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "protocol/protocol_event.h"
#include "transport/nostr_link/nostr_transport.h"
#include "transport/log_target.h"

namespace velkor::transport {

using protocol::TransportType;

namespace log = platform::log;

namespace {


bool lists_peer(const Transport& link, std::string_view peer) {
  const auto peers = link.connected_peers();
  return std::any_of(peers.begin(), peers.end(), [&](const ConnectedPeer& p) { return p.peer_id == peer; });
}

}  // namespace

// The router is given the member clock_, since the parameter has already been moved from. Members
// initialise in declaration order, so clock_ must stay declared before router_.
TransportManager::TransportManager(const router::DorsConfig& config, std::shared_ptr<const platform::time::Clock> clock)
    : clock_(std::move(clock)), router_(config, clock_) {}

void TransportManager::register_transport(TransportType kind, std::shared_ptr<Transport> link) {
  // Registering a kind again replaces its link but keeps the delivery statistics gathered under
  // that kind; remove_transport() is what clears them.
  transports_.insert_or_assign(kind, std::move(link));
}

std::shared_ptr<Transport> TransportManager::get_transport(TransportType kind) const {
  const auto it = transports_.find(kind);
  return it == transports_.end() ? nullptr : it->second;
}

void TransportManager::remove_transport(TransportType kind) {
  if (transports_.erase(kind) == 0) return;
  // A removed kind must not remain the current one, and its statistics go too, so a link
  // registered later under this kind starts without them.
  if (current_ == kind) current_.reset();
  link_stats_.erase(kind);
}

std::vector<TransportType> TransportManager::registered_types() const {
  std::vector<TransportType> kinds;
  kinds.reserve(transports_.size());
  for (const auto& entry : transports_) kinds.push_back(entry.first);
  return kinds;
}

// Overlays the manager's knowledge on the link's report. Each source has its own precedence:
// outcome counts and battery only fill gaps, while the recorded latency and hop averages replace
// the link's values.
TransportMetrics TransportManager::merged_metrics(TransportType kind, const Transport& link) const {
  TransportMetrics m = link.metrics();
  if (const auto it = link_stats_.find(kind); it != link_stats_.end()) {
    const LinkStats& stats = it->second;
    const std::uint64_t outcomes = std::uint64_t{stats.acked} + stats.failed;
    // Recorded outcomes are used only when the link counted none itself, so the two tallies never
    // mix. With 3 acked and 1 failed, the success rate becomes 0.75 and the failure rate 0.25.
    if (outcomes > 0 && std::uint64_t{m.success_count} + m.failure_count == 0) {
      m.success_count = stats.acked;
      m.failure_count = stats.failed;
      const float rate = static_cast<float>(stats.acked) / static_cast<float>(outcomes);
      m.success_rate = rate;
      m.failure_rate = std::clamp(1.0F - rate, 0.0F, 1.0F);
    }
    // Rounded to the nearest millisecond before the cast, so an average of 41.6 is reported as 42.
    if (stats.latency_avg) m.latency_ms = saturating_cast<std::uint32_t>(std::round(*stats.latency_avg));
    if (stats.hop_avg) m.avg_hop_count = stats.hop_avg;
  }
  // Level and charging flag are taken as a pair, so a link that reports its own level keeps its
  // own flag as well.
  if (battery_ && !m.battery_level) {
    m.battery_level = battery_->first;
    m.is_charging = battery_->second;
  }
  return m;
}

router::MetricsTable TransportManager::available_transports() const {
  router::MetricsTable table;
  for (const auto& [kind, link] : transports_) {
    // Read once, so the status that is logged is the one that was tested.
    const TransportStatus status = link->status();
    if (status != TransportStatus::Available) {
      log::debug(kManagerLogTarget, "Transport excluded from available set",
                 {field("transport", transport_text(kind)), field("status", status_name(status))});
      continue;
    }
    table.emplace(kind, merged_metrics(kind, *link));
  }
  return table;
}

TransportSnapshot TransportManager::transport_snapshot() const {
  TransportSnapshot snapshot;
  for (const auto& [kind, link] : transports_) {
    const TransportStatus status = link->status();
    snapshot.statuses.emplace(kind, status);
    // Both tables come from the same status reading, so a kind has metrics here exactly when its
    // status entry says Available.
    if (status == TransportStatus::Available) snapshot.metrics.emplace(kind, merged_metrics(kind, *link));
  }
  return snapshot;
}

std::vector<TransportType> TransportManager::available_types() const {
  std::vector<TransportType> kinds;
  for (const auto& [kind, link] : transports_) {
    if (!is_mesh_kind(kind) && link->status() == TransportStatus::Available) kinds.push_back(kind);
  }
  return kinds;
}

// Merges the peers of both mesh links into one list without duplicates. Wi-Fi Direct comes first,
// so a peer on both links is reported with that kind and that link's rssi. With p1 and p2 on Wi-Fi
// Direct and p2 and p3 on BLE, the result is p1, p2, p3, and only p3 is marked Ble. Link status is
// not consulted.
std::vector<MeshNeighbor> TransportManager::mesh_neighbors() const {
  constexpr std::array kMeshKinds{TransportType::WifiDirect, TransportType::Ble};
  std::array<std::vector<ConnectedPeer>, kMeshKinds.size()> listed;
  std::size_t total = 0;
  for (std::size_t i = 0; i < kMeshKinds.size(); ++i) {
    const auto it = transports_.find(kMeshKinds[i]);
    if (it == transports_.end()) continue;
    listed[i] = it->second->connected_peers();
    total += listed[i].size();
  }
  // Relay admission asks for every frame: one allocation, not one per growth.
  std::vector<MeshNeighbor> neighbors;
  neighbors.reserve(total);
  for (std::size_t i = 0; i < kMeshKinds.size(); ++i) {
    const TransportType kind = kMeshKinds[i];
    for (ConnectedPeer& peer : listed[i]) {
      const bool seen = std::any_of(neighbors.begin(), neighbors.end(),
                                    [&](const MeshNeighbor& n) { return n.peer_id == peer.peer_id; });
      // The id is moved out of the listed peer, so this has to come after the comparison above.
      if (!seen) neighbors.push_back({std::move(peer.peer_id), peer.rssi, kind});
    }
  }
  return neighbors;
}

std::size_t TransportManager::mesh_neighbor_count() const {
  const auto listed = [&](TransportType kind) -> std::size_t {
    const auto it = transports_.find(kind);
    return it == transports_.end() ? 0 : it->second->connected_peer_count();
  };
  const std::size_t on_wifi = listed(TransportType::WifiDirect);
  const std::size_t on_ble = listed(TransportType::Ble);
  // With one side empty no peer can be on both links, so the sum is enough and no list is copied.
  // Otherwise the lists must be merged: two peers on each link with one shared count as 3.
  if (on_wifi == 0 || on_ble == 0) return on_wifi + on_ble;
  return mesh_neighbors().size();
}

// Gives nullptr both for an unregistered kind and for a link that is not Available. The pointer is
// borrowed: transports_ keeps ownership, so it must not outlive the entry.
const Transport* TransportManager::available_link(TransportType kind) const {
  const auto it = transports_.find(kind);
  if (it == transports_.end() || it->second->status() != TransportStatus::Available) return nullptr;
  return it->second.get();
}

bool TransportManager::transport_lists_peer(TransportType kind, std::string_view peer) const {
  const Transport* link = available_link(kind);
  if (link == nullptr) return false;
  // Links outside the mesh are not asked for a peer list; being available is enough for them to
  // count for any peer. has_direct_link() answers false for those kinds instead.
  return !is_mesh_kind(kind) || lists_peer(*link, peer);
}

bool TransportManager::has_direct_link(TransportType kind, std::string_view peer) const {
  if (!is_mesh_kind(kind)) return false;
  const Transport* link = available_link(kind);
  return link != nullptr && lists_peer(*link, peer);
}

std::optional<TransportType> TransportManager::direct_link_transport(std::string_view peer) const {
  // Same preference order as mesh_neighbors(), but the link must also be Available, so a peer on
  // both links falls to Ble while Wi-Fi Direct is down.
  for (TransportType kind : {TransportType::WifiDirect, TransportType::Ble}) {
    if (has_direct_link(kind, peer)) return kind;
  }
  return std::nullopt;
}

ProtocolResult TransportManager::start_all() {
  for (const auto& [kind, link] : transports_) {
    // The first failure ends the loop: links started before it stay started, and later ones are
    // not tried.
    if (auto started = link->start(); !started) {
      return std::unexpected(protocol::ProtocolError::internal(
          fmt::format("Failed to start transport {}: {}", transport_variant_name(kind), started.error().display())));
    }
  }
  return {};
}

ProtocolResult TransportManager::stop_all() {
  for (const auto& [kind, link] : transports_) {
    if (auto stopped = link->stop(); !stopped) {
      return std::unexpected(protocol::ProtocolError::internal(
          fmt::format("Failed to stop transport {}: {}", transport_variant_name(kind), stopped.error().display())));
    }
  }
  return {};
}

// Returns at most one message and begins at the first link on each call, so a caller drains the
// links by calling until nothing comes back. An empty result can also mean that links failed,
// since their errors are only logged.
std::optional<std::pair<TransportType, core::Message>> TransportManager::receive_next() {
  for (const auto& [kind, link] : transports_) {
    auto received = link->receive();
    if (!received) {
      log::warn(kManagerLogTarget, "Transport receive error",
                {field("transport", transport_text(kind)), field("error", received.error().display())});
      // One failing link must not keep the others from being polled.
      continue;
    }
    if (*received) {
      // Checked first so that the fields are not built when logging is off.
      if (log::enabled()) {
        log::debug(kManagerLogTarget, "TransportManager found message",
                   {field("transport", transport_text(kind)), field("sender", (*received)->sender),
                    field("recipient", (*received)->recipient)});
      }
      // The kind goes along because settle_received() needs it to find the link again.
      return std::pair{kind, std::move(**received)};
    }
  }
  return std::nullopt;
}

void TransportManager::settle_received(TransportType kind, const platform::codec::Uuid& message_id,
                                       const core::SenderHash& sender, bool taken) {
  // The link may have been removed since it delivered the message; the verdict is then dropped.
  if (const auto it = transports_.find(kind); it != transports_.end()) {
    it->second->settle_received(message_id, sender, taken);
  }
}

std::shared_ptr<NostrTransport> TransportManager::nostr_link() const {
  // Null when no link is registered under this kind or when it is of another class, so callers
  // need a single check. The shared pointer keeps the link alive during the call.
  return std::dynamic_pointer_cast<NostrTransport>(get_transport(TransportType::Nostr));
}

std::optional<std::string> TransportManager::nostr_public_key() const {
  const std::shared_ptr<NostrTransport> link = nostr_link();
  if (!link) return std::nullopt;
  return link->public_key_hex();
}

void TransportManager::set_nostr_peer_key(std::string_view peer, std::optional<std::string> key) {
  const std::shared_ptr<NostrTransport> link = nostr_link();
  if (!link) return;
  // An absent key means forget, which is how forget_nostr_peer_key() works.
  if (key) {
    link->set_peer_key(peer, *key);
  } else {
    link->forget_peer_key(peer);
  }
}

void TransportManager::forget_nostr_peer_key(std::string_view peer) { set_nostr_peer_key(peer, std::nullopt); }

void TransportManager::set_nostr_send_option(bool seal_frames) {
  if (const std::shared_ptr<NostrTransport> link = nostr_link()) link->set_seal_frames(seal_frames);
}

std::uint8_t TransportManager::request_username_lookup(std::string_view username) {
  const std::shared_ptr<NostrTransport> link = nostr_link();
  // Without a Nostr link the caller still gets a regular answer code, not an error.
  if (!link) return static_cast<std::uint8_t>(UsernameQueryAnswer::DiscoveryDisabled);
  return static_cast<std::uint8_t>(link->request_username_query(username));
}

void TransportManager::publish_discovery_claim(std::string_view username, std::string record) {
  if (const std::shared_ptr<NostrTransport> link = nostr_link()) link->queue_discovery_claim(username, std::move(record));
}

void TransportManager::publish_discovery_retraction(std::string_view username, std::string record) {
  if (const std::shared_ptr<NostrTransport> link = nostr_link()) {
    link->queue_discovery_retraction(username, std::move(record));
  }
}

void TransportManager::queue_key_package_publication(std::string_view slot_id, Bytes record) {
  if (const std::shared_ptr<NostrTransport> link = nostr_link()) {
    link->queue_key_package_publication(slot_id, std::move(record));
  }
}

void TransportManager::set_wire_v1_peer(const std::string& peer, bool accepts) {
  if (!accepts) {
    wire_v1_peers_.erase(peer);
    return;
  }
  // Tested before the cap, so confirming a known peer never empties a full set.
  if (wire_v1_peers_.contains(peer)) return;
  // The set is emptied as a whole at the cap, leaving just the new peer. Forgotten peers get their
  // messages unchanged from upgrade_wire_format() until they are set again.
  if (wire_v1_peers_.size() >= WIRE_V1_PEERS_CAP) wire_v1_peers_.clear();
  wire_v1_peers_.insert(peer);
}

std::optional<core::Message> TransportManager::upgrade_wire_format(const core::Message& message) const {
  // No value means the message can go out as it is; the copy is made only when the flag has to
  // change, and the caller's message stays untouched.
  if (message.use_wire_v1 || !wire_v1_peers_.contains(message.recipient)) return std::nullopt;
  core::Message upgraded = message;
  upgraded.use_wire_v1 = true;
  return upgraded;
}

void TransportManager::record_delivery_success(TransportType kind, std::uint32_t latency_ms, std::uint8_t hops) {
  // The first outcome for a kind creates its entry, whether or not a link is registered under it.
  link_stats_[kind].record_success(latency_ms, hops);
}

void TransportManager::record_delivery_failure(TransportType kind) { link_stats_[kind].record_failure(); }

const LinkStats* TransportManager::link_stats(TransportType kind) const {
  const auto it = link_stats_.find(kind);
  // The pointer refers into the table and must not be kept past removal of the entry, for example
  // by remove_transport().
  return it == link_stats_.end() ? nullptr : &it->second;
}

void TransportManager::set_battery(std::uint8_t level, bool charging) {
  // Capped at 100, so a reported 250 is stored as 100.
  battery_ = std::pair{std::min<std::uint8_t>(level, 100), charging};
}

void TransportManager::set_telemetry_hook(TelemetryHook hook, bool details) {
  telemetry_hook_ = std::move(hook);
  // Tests the member because the parameter was just moved from. Without a hook the details flag is
  // forced off.
  telemetry_details_ = telemetry_hook_ ? details : false;
}

void TransportManager::emit_event(protocol::ProtocolEvent event) const {
  // An empty std::function throws when called, so without an emitter the event is dropped.
  if (event_emitter_) event_emitter_(std::move(event));
}

void TransportManager::hand_to_hook(DorsDecisionRecord record) const {
  if (telemetry_hook_) telemetry_hook_(record);
}

}  // namespace velkor::transport
