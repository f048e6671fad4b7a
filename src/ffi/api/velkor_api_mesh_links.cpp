// The BLE and Wi-Fi Direct bridges: the host's radio reports and pulls for
// the two mesh links, the neighbour step every link bridge shares, and the
// steps the two mesh bridges share (is a lost peer still reachable over
// the other one; the Wi-Fi Direct transition event). The bridge state is
// never held together with the protocol lock.
#include "engine/velkor.h"
#include "ffi/api/field_lock.h"
#include "ffi/api/log_target.h"
#include "ffi/api/velkor_api.h"
#include "platform/log/log.h"
#include "transport/ble/ble_transport.h"
#include "transport/transport_manager.h"
#include "transport/wifi_direct/wifi_direct_transport.h"

namespace velkor::ffi {

namespace {

namespace log = platform::log;
using transport::TransportStatus;
using protocol::TransportType;

constexpr std::string_view kBleStateField = "ble_state";
constexpr std::string_view kWifiDirectStateField = "wifi_direct_state";

// The pointer is empty when no link of this kind is registered, so callers test it before use.
std::shared_ptr<transport::Transport> link_of(engine::Velkor& core, TransportType kind) {
  return core.transport_manager().get_transport(kind);
}

// The registered kind-1 link when it is the BLE link itself.
std::shared_ptr<transport::ble::BleTransport> ble_link(engine::Velkor& core) {
  // The cast gives an empty pointer for any other class registered under this kind. Only calls
  // that need BleTransport itself go through here; status, MTU and fragment calls use link_of and
  // work with any Transport.
  return std::dynamic_pointer_cast<transport::ble::BleTransport>(link_of(core, TransportType::Ble));
}

std::shared_ptr<transport::wifi_direct::WifiDirectTransport> wifi_direct_link(engine::Velkor& core) {
  return std::dynamic_pointer_cast<transport::wifi_direct::WifiDirectTransport>(
      link_of(core, TransportType::WifiDirect));
}

// The context is put directly in front of the error text, so callers supply their own colon and
// space.
VelkorError link_refused(std::string_view context, const transport::TransportError& error) {
  return {VelkorError::Kind::Transport, std::string(context) + error.display()};
}

// By reference: moving the whole result into a parameter makes GCC -O3
// warn, wrongly, that the moved frame may be uninitialised.
std::optional<OutboundPacket> packet_of(transport::TransportResult<std::optional<transport::OutboundFrame>>&& pulled) {
  // A failed pull and an empty queue look the same to the host: both give nullopt, and the
  // transport error goes no further than this line.
  if (!pulled || !*pulled) return std::nullopt;
  return OutboundPacket{.peer = std::move((*pulled)->key), .data = std::move((*pulled)->bytes)};
}

}  // namespace

// ---- Steps shared by the link bridges ----

std::expected<void, VelkorError> VelkorApi::report_neighbor(std::string_view peer_id, std::string_view transport,
                                                            std::optional<std::int16_t> rssi) {
  // An empty id is accepted and ignored before any lock is taken. wifi_direct_peer_connected and
  // wifi_direct_message_received pass their id on untested and rely on this.
  if (peer_id.empty()) return {};
  // The answer is carried out of the lock scope so that the event below is dispatched with the
  // protocol lock released.
  bool blocked = false;
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    blocked = with_core(*guard, [peer_id](engine::Velkor& core) {
      // The block state is read in the same hold as the neighbour pass, so both see the same block
      // list.
      const bool is_blocked = core.is_user_blocked(peer_id);
      core.handle_neighbor_discovered(peer_id, std::nullopt);  // the pass ignores blocked peers itself
      return is_blocked;
    });
  }
  // A blocked peer is still a successful report; the host just gets no event for it.
  if (!blocked) {
    dispatch_event(protocol::ProtocolEvent::NeighborDiscovered{
        .peer_id = std::string(peer_id), .transport = std::string(transport), .rssi = rssi});
  }
  return {};
}

// Checks neither whether the peer was known nor whether another link still reaches it. Callers
// settle both first, otherwise the host would see NeighborLost for a peer it can still talk to.
std::expected<void, VelkorError> VelkorApi::report_neighbor_lost(std::string_view peer_id) {
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [peer_id](engine::Velkor& core) { core.forget_peer_link_state(peer_id); });
  }
  dispatch_event(protocol::ProtocolEvent::NeighborLost{.peer_id = std::string(peer_id)});
  return {};
}

// Works on the caller's guard and takes no lock of its own, so the whole drain belongs to the hold
// in which the data was handed over.
void VelkorApi::drain_receive_core(ProtocolLock::Guard& guard) {
  // What the receive core yields was announced by its own events already.
  with_core(guard, [](engine::Velkor& core) {
    while (core.receive_into_events()) {
    }
  });
}

// from_ble names the link that lost the peer, so the other one is searched: the Wi-Fi Direct
// link's peers when true, the BLE bridge's map when false. With true it takes the protocol lock,
// so the caller must not hold it. The answer is a snapshot and can be outdated once the lock is
// gone.
bool VelkorApi::peer_on_other_mesh_link(std::string_view peer_id, bool from_ble) {
  if (!from_ble) return lock_or_recover(ble_state_, kBleStateField)->peers.contains(peer_id);
  auto guard = lock_protocol_recovering();
  return with_core(guard, [peer_id](engine::Velkor& core) {
    const auto link = link_of(core, TransportType::WifiDirect);
    if (!link) return false;
    for (const transport::ConnectedPeer& peer : link->connected_peers()) {
      if (peer.peer_id == peer_id) return true;
    }
    return false;
  });
}

// Only the change between no peer and some peer raises an event. Going from two peers to one
// passes true and true and stays silent; going from one to none reports WiFiDirect to None.
void VelkorApi::report_wifi_direct_transition(bool had_peer, bool has_peer) {
  if (had_peer && !has_peer) {
    dispatch_event(protocol::ProtocolEvent::TransportSwitched{
        .from = "WiFiDirect", .to = "None", .reason = "No Wi-Fi Direct peer is connected"});
  } else if (!had_peer && has_peer) {
    dispatch_event(protocol::ProtocolEvent::TransportSwitched{
        .from = std::nullopt, .to = "WiFiDirect", .reason = "Connected to a Wi-Fi Direct peer"});
  }
}

// ---- BLE bridge ----

std::expected<void, VelkorError> VelkorApi::ble_peer_discovered(std::string_view peer_id, std::int16_t rssi) {
  {
    // The bridge state is updated and unlocked in its own scope before the protocol lock is taken,
    // which keeps the two locks from ever being held together.
    auto state = lock_or_fail(ble_state_, kBleStateField);
    if (!state) return std::unexpected(std::move(state.error()));
    BleState& ble = **state;
    // A repeated sighting overwrites the entry, refreshing its time and signal strength without
    // adding a second one.
    ble.peers.insert_or_assign(
        std::string(peer_id),
        BlePeerEntry{.peer_id = std::string(peer_id), .last_seen_ms = clock_->now_unix_millis_u64(), .rssi = rssi});
    // Recomputed from the map after each change instead of counted up, so repeated sightings
    // cannot make it drift. ble_get_peer_count returns this copy.
    ble.peer_count = static_cast<std::uint32_t>(ble.peers.size());
  }
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [&](engine::Velkor& core) {
      if (const auto link = ble_link(core)) {
        // The link's peer carries a monotonic time, while the bridge entry above carries Unix
        // milliseconds. The two cannot be compared with each other.
        link->add_peer(transport::ble::BlePeer{
            .id = std::string(peer_id), .discovered_at = clock_->now_monotonic(), .rssi = rssi});
      }
    });
  }
  // Takes the protocol lock for itself, so it has to stay outside the scope above.
  return report_neighbor(peer_id, "BLE", rssi);
}

std::expected<void, VelkorError> VelkorApi::ble_peer_lost(std::string_view peer_id) {
  bool was_known = false;
  {
    auto state = lock_or_fail(ble_state_, kBleStateField);
    if (!state) return std::unexpected(std::move(state.error()));
    BleState& ble = **state;
    // erase tells whether the bridge knew the peer. A second report of the same loss finds
    // nothing, so it raises no second NeighborLost.
    was_known = ble.peers.erase(std::string(peer_id)) > 0;
    ble.peer_count = static_cast<std::uint32_t>(ble.peers.size());
  }
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [peer_id](engine::Velkor& core) {
      // The link is told even when the bridge had no entry, so a peer left only in the link is
      // removed as well.
      if (const auto link = ble_link(core)) link->remove_peer(peer_id);
    });
  }
  // The order matters for cost: the search on the other link takes the protocol lock and runs only
  // for a peer the bridge really had.
  if (!was_known || peer_on_other_mesh_link(peer_id, true)) return {};
  return report_neighbor_lost(peer_id);
}

// The link's status changes first. Becoming available ends there, since peers are added by their
// own discovery reports; becoming unavailable also empties the bridge's peer map and reports the
// peers that were lost with it.
std::expected<void, VelkorError> VelkorApi::ble_status_changed(bool is_available) {
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [is_available](engine::Velkor& core) {
      if (const auto link = link_of(core, TransportType::Ble)) {
        link->set_status(is_available ? TransportStatus::Available : TransportStatus::Unavailable);
      }
    });
  }
  if (is_available) return {};
  std::vector<std::string> lost;
  {
    auto state = lock_or_fail(ble_state_, kBleStateField);
    if (!state) return std::unexpected(std::move(state.error()));
    BleState& ble = **state;
    // The ids are copied out because reporting a loss takes the protocol lock, which must not
    // happen while the bridge state is locked.
    for (auto& [id, entry] : ble.peers) lost.push_back(id);
    ble.peers.clear();
    ble.peer_count = 0;
  }
  for (const std::string& peer_id : lost) {
    // With peers A and B in the map and B also connected over Wi-Fi Direct, only A is reported
    // lost.
    if (peer_on_other_mesh_link(peer_id, true)) continue;
    if (auto reported = report_neighbor_lost(peer_id); !reported) return reported;
  }
  return {};
}

// A missing BLE link is logged and still answered with success, so the host cannot tell from the
// result that the limit was not stored.
std::expected<void, VelkorError> VelkorApi::ble_set_peer_mtu(std::string_view peer_id, std::uint32_t max_payload) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  with_core(*guard, [&](engine::Velkor& core) {
    if (const auto link = link_of(core, TransportType::Ble)) {
      link->set_peer_mtu(peer_id, max_payload);
    } else {
      log::warn(kBindLogTarget, "ble_set_peer_mtu: BLE transport not registered; ignoring",
                {log::field("peer_id", peer_id), log::field("max_payload", max_payload)});
    }
  });
  return {};
}

std::expected<void, VelkorError> VelkorApi::ble_clear_peer_mtu(std::string_view peer_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  with_core(*guard, [&](engine::Velkor& core) {
    if (const auto link = link_of(core, TransportType::Ble)) {
      link->clear_peer_mtu(peer_id);
    } else {
      log::warn(kBindLogTarget, "ble_clear_peer_mtu: BLE transport not registered; ignoring",
                {log::field("peer_id", peer_id)});
    }
  });
  return {};
}

// Works in two phases: the fragment goes to the link under one lock hold, then the messages it may
// have completed are drained. Fragments that complete nothing still run one drain pass, which ends
// at once if the core has nothing waiting.
std::expected<void, VelkorError> VelkorApi::ble_fragment_received(std::string_view peer_id, ByteView fragment) {
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto taken = with_core(*guard, [&](engine::Velkor& core) -> transport::TransportResult<void> {
      const auto link = link_of(core, TransportType::Ble);
      // Without a BLE link the fragment is dropped and counts as success; the drain below still
      // runs.
      if (!link) return {};
      auto taken = link->on_fragment_received_from(fragment, peer_id);
      // A fragment is the first sign that the peer's frames cross again,
      // also while none of its messages arrives whole.
      if (taken) core.note_frame_from_peer(peer_id);
      return taken;
    });
    // A refused fragment ends the call before the drain, so messages already waiting stay for a
    // later one.
    if (!taken) return std::unexpected(link_refused("Fragment processing failed: ", taken.error()));
  }
  // One protocol-lock hold per drained message, so other host calls can
  // interleave with a long drain.
  while (true) {
    // The guard lives for one pass of the loop and is released before the next. If the lock fails
    // here, the error does not mean that the fragment was refused: the link has already taken it.
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (!with_core(*guard, [](engine::Velkor& core) { return core.receive_into_events(); })) break;
  }
  return {};
}

std::optional<OutboundPacket> VelkorApi::ble_get_next_fragment() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) -> std::optional<OutboundPacket> {
    const auto link = link_of(core, TransportType::Ble);
    if (!link) return std::nullopt;
    // A host that pulls fragments has a working radio.
    if (link->status() != TransportStatus::Available) link->set_status(TransportStatus::Available);
    // The pull runs before take_unsendable, so a message given up during this pull is failed in
    // the same call. That happens even when the pull yields no fragment.
    auto pulled = link->get_next_fragment();
    if (const auto ble = ble_link(core)) {
      for (const transport::UnsendableMessage& dropped : ble->take_unsendable()) {
        core.fail_unsendable_message(dropped.message_id, dropped.reason.display());
      }
    }
    // A transport error from the pull is turned into nullopt here, so the host reads it as nothing
    // to send.
    return packet_of(std::move(pulled));
  });
}

// Zero has two meanings for this counter and the two below: nothing was counted, or the registered
// link is not a BleTransport.
std::uint64_t VelkorApi::ble_undersized_mtu_reports() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) -> std::uint64_t {
    const auto link = ble_link(core);
    return link ? link->undersized_mtu_reports() : 0;
  });
}

std::uint64_t VelkorApi::ble_fragment_fallback_count() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) -> std::uint64_t {
    const auto link = ble_link(core);
    return link ? link->fragment_fallback_count() : 0;
  });
}

std::uint64_t VelkorApi::ble_recipient_not_among_peers_count() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) -> std::uint64_t {
    const auto link = ble_link(core);
    return link ? link->recipient_not_among_peers_count() : 0;
  });
}

// Reads the bridge's own count under its own lock, so the answer does not wait for work going on
// under the protocol lock.
std::uint32_t VelkorApi::ble_get_peer_count() { return lock_or_recover(ble_state_, kBleStateField)->peer_count; }

// ---- Wi-Fi Direct bridge ----

std::expected<void, VelkorError> VelkorApi::wifi_direct_status_changed(bool is_available) {
  {
    // The flag is stored before the link is told. wifi_direct_get_next_message tests it first, so
    // after a report of unavailability new pulls stop at the flag.
    auto state = lock_or_fail(wifi_direct_state_, kWifiDirectStateField);
    if (!state) return std::unexpected(std::move(state.error()));
    **state = is_available;
  }
  // Full peer lists are kept, not just counts, because the loop at the end needs the ids of the
  // peers that went away.
  std::vector<transport::ConnectedPeer> before;
  std::vector<transport::ConnectedPeer> after;
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [&](engine::Velkor& core) {
      const auto link = link_of(core, TransportType::WifiDirect);
      // Both lists stay empty in this case, so neither a transition nor a lost peer is reported.
      if (!link) return;
      // The lists are read on both sides of set_status within one hold, so the difference between
      // them is the effect of this status change and not of another call.
      before = link->connected_peers();
      link->set_status(is_available ? TransportStatus::Available : TransportStatus::Disconnected);
      after = link->connected_peers();
    });
  }
  report_wifi_direct_transition(!before.empty(), !after.empty());
  // Losses are reported only when the link ended up with no peers at all.
  if (!after.empty()) return {};
  for (const transport::ConnectedPeer& peer : before) {
    if (peer_on_other_mesh_link(peer.peer_id, false)) continue;
    if (auto reported = report_neighbor_lost(peer.peer_id); !reported) return reported;
  }
  return {};
}

std::expected<void, VelkorError> VelkorApi::wifi_direct_peer_connected(std::string_view peer_id) {
  // The stored flag is neither read nor changed here. The lock is taken only so that its failure
  // reaches the host, and it is released at the end of this if statement, before the protocol lock
  // is taken.
  if (auto state = lock_or_fail(wifi_direct_state_, kWifiDirectStateField); !state) {
    return std::unexpected(std::move(state.error()));
  }
  std::size_t before = 0;
  std::size_t after = 0;
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [&](engine::Velkor& core) {
      const auto link = wifi_direct_link(core);
      if (!link) return;
      before = link->connected_peers().size();
      // An empty id adds nothing, so both counts stay equal, no transition is raised and
      // report_neighbor ignores the id too.
      if (!peer_id.empty()) link->add_peer(std::string(peer_id));
      after = link->connected_peers().size();
    });
  }
  // Connecting a second peer gives true and true, so the switch is announced for the first peer
  // only, while the neighbour report below goes out for each one.
  report_wifi_direct_transition(before > 0, after > 0);
  return report_neighbor(peer_id, "WiFiDirect", std::nullopt);
}

std::expected<void, VelkorError> VelkorApi::wifi_direct_peer_disconnected(std::string_view peer_id) {
  if (auto state = lock_or_fail(wifi_direct_state_, kWifiDirectStateField); !state) {
    return std::unexpected(std::move(state.error()));
  }
  std::size_t before = 0;
  std::size_t after = 0;
  bool was_connected = false;
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [&](engine::Velkor& core) {
      const auto link = wifi_direct_link(core);
      if (!link) return;
      before = link->connected_peers().size();
      // The link says whether it held the peer. An unknown id changes no count and ends below
      // without a lost report.
      was_connected = link->remove_peer(peer_id);
      after = link->connected_peers().size();
    });
  }
  report_wifi_direct_transition(before > 0, after > 0);
  // A peer that BLE still sees stays a neighbour, although the transition above may already have
  // announced that Wi-Fi Direct is empty.
  if (!was_connected || peer_on_other_mesh_link(peer_id, false)) return {};
  return report_neighbor_lost(peer_id);
}

// Takes whole messages, and unlike the BLE path it drains the receive core in the same lock hold
// that delivered the data.
std::expected<void, VelkorError> VelkorApi::wifi_direct_message_received(std::string_view peer_id, ByteView data) {
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto taken = with_core(*guard, [&](engine::Velkor& core) -> transport::TransportResult<void> {
      const auto link = link_of(core, TransportType::WifiDirect);
      if (!link) return {};
      return link->on_data_received_from(data, peer_id);
    });
    if (!taken) return std::unexpected(link_refused("Failed to process WiFi Direct message: ", taken.error()));
    drain_receive_core(*guard);
  }
  // Each accepted message counts as a sighting of the peer. The call stands outside the scope
  // above because it takes the protocol lock itself.
  return report_neighbor(peer_id, "WiFiDirect", std::nullopt);
}

std::optional<OutboundPacket> VelkorApi::wifi_direct_get_next_message() {
  // The state lock lasts only for this condition, so it is gone before the protocol lock is taken.
  // While the flag is false nothing is pulled and messages stay with the link.
  if (!*lock_or_recover(wifi_direct_state_, kWifiDirectStateField)) return std::nullopt;
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) -> std::optional<OutboundPacket> {
    const auto link = link_of(core, TransportType::WifiDirect);
    if (!link) return std::nullopt;
    return packet_of(link->get_next_message());
  });
}

}  // namespace velkor::ffi
