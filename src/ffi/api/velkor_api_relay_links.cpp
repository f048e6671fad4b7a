// The Internet and Reticulum bridges: the host holds the relay connection
// and the gateway carrier, reports their state, pulls frames and reports
// each frame's fate, hands in what arrived and passes on presence and
// capability adverts. The bridge state is never held together with the
// protocol lock.
#include "delivery/send_failure_reasons.h"
#include "engine/mls/address_declaration.h"
#include "engine/velkor.h"
#include "ffi/api/field_lock.h"
#include "ffi/api/log_target.h"
#include "ffi/api/velkor_api.h"
#include "platform/base/internal_fault.h"
#include "platform/log/log.h"
#include "protocol/relay_operation.h"
#include "transport/transport_manager.h"

namespace velkor::ffi {

namespace {

namespace log = platform::log;
using transport::TransportStatus;
using protocol::TransportType;

constexpr std::string_view kInternetStateField = "internet_state";
constexpr std::string_view kReticulumStateField = "reticulum_state";

// The result may be null when the core has no transport of this kind, so each caller tests the
// pointer before using it. The shared pointer also keeps the link alive while the caller works
// with it.
std::shared_ptr<transport::Transport> relay_link(engine::Velkor& core, TransportType kind) {
  return core.transport_manager().get_transport(kind);
}

// The host reports only up or down, so these are the only two states a bridge report can put on a
// link.
TransportStatus carrier_status(bool connected) {
  return connected ? TransportStatus::Available : TransportStatus::Disconnected;
}

// A message that answers nothing yields an empty optional, which keeps "no reply" distinct from an
// id that happens to be an empty text.
std::optional<std::string> reply_to_text(const core::Message& message) {
  if (!message.reply_to_msg) return std::nullopt;
  return message.reply_to_msg->to_string();
}

// The Internet and Reticulum links hand over the message a frame encodes.
const core::Message& carried_message(const transport::OutboundFrame& frame) {
  // The check must come before the dereference, because reading an empty optional is undefined
  // behaviour. A frame without its message counts as an internal fault and not as an error for the
  // host.
  fault_unless(frame.message.has_value(), "a relay link's frame came without its message");
  return *frame.message;
}

// The context is joined to the error text with nothing in between, so callers pass it with its own
// trailing colon and space, as in "Failed to process internet message: ".
VelkorError frame_refused(std::string_view context, const transport::TransportError& error) {
  return {VelkorError::Kind::Transport, std::string(context) + error.display()};
}

}  // namespace

// ---- Internet bridge ----

std::expected<void, VelkorError> VelkorApi::internet_status_changed(bool is_connected) {
  bool previous = false;
  {
    // The inner block releases the bridge state before the protocol lock is taken below; merging
    // the two blocks would hold both at once.
    auto state = lock_or_fail(internet_state_, kInternetStateField);
    if (!state) return std::unexpected(std::move(state.error()));
    // Storing the new value and reading the old one happen under one lock. With false stored and
    // two threads both reporting true, one gets false back and the other true, so only one of them
    // goes on to flush and announce the switch.
    previous = std::exchange(**state, is_connected);
  }
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [is_connected](engine::Velkor& core) {
      // The link's status is set on every report, repeated ones included, because the comparison
      // with the previous value comes later.
      if (const auto link = relay_link(core, TransportType::Internet)) link->set_status(carrier_status(is_connected));
    });
  }
  // A repeated report stops here: true after true, or false after false, neither flushes the
  // outbox nor sends an event.
  if (is_connected == previous) return {};
  if (is_connected) {
    {
      // The flush runs after the link was marked Available above, so messages waiting in the
      // outbox meet a link that is already up.
      auto guard = lock_protocol();
      if (!guard) return std::unexpected(std::move(guard.error()));
      with_core(*guard, [](engine::Velkor& core) { core.flush_outbox(); });
    }
    // The guard's block has closed by now, so the event goes out without the protocol lock held by
    // this call. On connecting, the origin is left empty, while the disconnect event names "None"
    // as its destination.
    dispatch_event(protocol::ProtocolEvent::TransportSwitched{
        .from = std::nullopt, .to = "Internet", .reason = "Connected to relay server"});
  } else {
    dispatch_event(protocol::ProtocolEvent::TransportSwitched{
        .from = "Internet", .to = "None", .reason = "Disconnected from relay server"});
  }
  return {};
}

std::optional<InternetOutboundMessage> VelkorApi::internet_get_next_message() {
  // Frames stay queued in the link while the host says the relay is down.
  if (!*lock_or_recover(internet_state_, kInternetStateField)) return std::nullopt;
  // The temporary that locked the bridge state ended with the condition above, so only the
  // protocol lock is held from here on. The host may therefore report a disconnect between the two
  // steps, and one more frame can still be handed out.
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) -> std::optional<InternetOutboundMessage> {
    const auto link = relay_link(core, TransportType::Internet);
    if (!link) return std::nullopt;
    auto pulled = link->get_next_message();
    // The outer test catches a failed pull, the inner one an empty queue. Both reach the host as
    // "no message", so a pull error is not visible to it here.
    if (!pulled || !*pulled) return std::nullopt;
    transport::OutboundFrame& frame = **pulled;
    // This refers into the frame itself. Only the key and the bytes are moved out below, so the
    // message stays intact for the recipient, the reply id and the relay operation.
    const core::Message& message = carried_message(frame);
    // The frame's key becomes the message id. The host has to give the same id back when it
    // confirms the frame or reports its failure, since that is what the link is then asked about.
    InternetOutboundMessage outbound{.message_id = std::move(frame.key),
                                     .recipient = message.recipient,
                                     .data = std::move(frame.bytes),
                                     .reply_to_msg = reply_to_text(message),
                                     .relay_operation = std::nullopt,
                                     .relay_payload = std::nullopt};
    // The two relay fields are filled together or not at all: a message that maps to no relay
    // operation leaves both empty.
    if (auto operation = protocol::relay_operation_of(core.local_user_id(), message)) {
      outbound.relay_operation = std::string(operation->operation);
      outbound.relay_payload = std::move(operation->payload);
    }
    return outbound;
  });
}

void VelkorApi::internet_confirm_sent(std::string_view message_id) {
  auto guard = lock_protocol_recovering();
  with_core(guard, [message_id](engine::Velkor& core) {
    // The core hears of the confirmation before the link does. If the core cannot apply it, that
    // is only logged, and the link is still told below; otherwise a lifecycle error would leave a
    // sent frame unconfirmed in the link.
    if (auto applied = core.handle_confirm_sent(message_id); !applied) {
      log::warn(kBindLogTarget, "Failed to apply welcome lifecycle transport confirmation",
                {log::field("message_id", message_id), log::field("error", applied.error().display())});
    }
    if (const auto link = relay_link(core, TransportType::Internet)) link->confirm_sent(message_id);
  });
}

void VelkorApi::internet_send_failed(std::string_view message_id) {
  // Supplies a fixed reason so that a report without one follows the same path, including the
  // check on whether the reason counts as a delivery failure.
  internet_send_failed_with_reason(message_id, "Internet transport send failed");
}

void VelkorApi::internet_send_failed_with_reason(std::string_view message_id, std::optional<std::string_view> reason) {
  // A relay that pushed or stored the frame for an absent recipient did
  // deliver it as far as the link is concerned.
  const bool delivery_failure = delivery::reason_is_delivery_failure(reason);
  auto guard = lock_protocol_recovering();
  with_core(guard, [&](engine::Velkor& core) {
    // The core is told of every report with its original reason, before the reason is used to
    // decide whether the link hears of it as well. An error here is logged and does not stop that
    // second step.
    if (auto applied = core.handle_host_send_failure(message_id, reason, TransportType::Internet); !applied) {
      log::warn(kBindLogTarget, "Failed to apply welcome lifecycle transport failure",
                {log::field("message_id", message_id), log::field("error", applied.error().display())});
    }
    // This leaves only the lambda. For a reason that is not a delivery failure, the link gets no
    // failure report.
    if (!delivery_failure) return;
    if (const auto link = relay_link(core, TransportType::Internet)) link->report_send_failure(message_id);
  });
}

std::expected<void, VelkorError> VelkorApi::internet_message_received(std::string_view peer_id, ByteView data) {
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The return type is spelled out because the lambda returns both an empty success and the
    // link's own results.
    auto taken = with_core(*guard, [&](engine::Velkor& core) -> transport::TransportResult<void> {
      const auto link = relay_link(core, TransportType::Internet);
      // Having no link counts as success: the bytes reach no transport, but the drain and the
      // neighbor report below still run.
      if (!link) return {};
      // An empty peer id means the sender is unknown, so the link gets the data without one and is
      // not handed an empty name.
      return peer_id.empty() ? link->on_data_received(data) : link->on_data_received_from(data, peer_id);
    });
    // A refused frame ends the call here, so nothing is drained and the peer is not reported as a
    // neighbor on the strength of it.
    if (!taken) return std::unexpected(frame_refused("Failed to process internet message: ", taken.error()));
    // Draining under the same guard means no other caller can take the protocol lock between the
    // link accepting the frame and the core working through it.
    drain_receive_core(*guard);
  }
  // The protocol lock is released before this call. Its result becomes the result of the whole
  // method, so an error can come back even though the frame itself was already taken in.
  return report_neighbor(peer_id, "Internet", std::nullopt);
}

void VelkorApi::internet_peer_presence(std::string_view peer_id, bool online,
                                       std::optional<std::uint64_t> last_seen_ms) {
  // A report without a peer has nobody to apply to and is dropped before the lock is taken.
  if (peer_id.empty()) return;
  auto guard = lock_protocol_recovering();
  with_core(guard, [&](engine::Velkor& core) { core.handle_peer_presence(peer_id, online, last_seen_ms); });
}

std::vector<std::string> VelkorApi::internet_presence_watchlist() {
  auto guard = lock_protocol_recovering();
  // Both bridges ask the core for the same list, so a peer on it is watched over the Internet and
  // over Reticulum alike.
  return with_core(guard, [](engine::Velkor& core) { return core.presence_watchlist(); });
}

std::expected<void, VelkorError> VelkorApi::internet_relay_capabilities(const std::vector<std::string>& capabilities) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  with_core(*guard, [&capabilities](engine::Velkor& core) { core.set_relay_capabilities(capabilities); });
  return {};
}

std::expected<void, VelkorError> VelkorApi::internet_group_report_received(std::string_view report_json) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto applied = with_core(*guard, [&](engine::Velkor& core) { return core.internet_group_report_received(report_json); });
  if (!applied) return std::unexpected(VelkorError::from_protocol_error(applied.error()));
  return {};
}

// Success carries a flag: false is a normal answer that nothing was sent, while a failed lock or a
// core error comes back as the unexpected value. Callers need to check both layers.
std::expected<bool, VelkorError> VelkorApi::request_group_relay_registration(std::string_view group_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto sent = with_core(*guard, [&](engine::Velkor& core) { return core.request_group_relay_registration(group_id); });
  if (!sent) return std::unexpected(VelkorError::from_protocol_error(sent.error()));
  return *sent;
}

std::expected<GroupRelaySyncState, VelkorError> VelkorApi::group_relay_sync_state(std::string_view group_id) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // Unregistered groups leave the switch and share the return after it. That return also gives the
  // function a defined result for a value outside the three listed cases.
  switch (with_core(*guard, [&](engine::Velkor& core) { return core.group_relay_sync_state(group_id); })) {
    case engine::GroupRelaySync::Synced:
      return GroupRelaySyncState::Synced;
    case engine::GroupRelaySync::Pending:
      return GroupRelaySyncState::Pending;
    case engine::GroupRelaySync::NotRegistered:
      break;
  }
  return GroupRelaySyncState::NotRegistered;
}

// ---- Reticulum bridge ----

std::expected<void, VelkorError> VelkorApi::reticulum_status_changed(bool is_connected) {
  bool previous = false;
  {
    auto state = lock_or_fail(reticulum_state_, kReticulumStateField);
    if (!state) return std::unexpected(std::move(state.error()));
    // Works as on the Internet side: the old value decides between a real change and a repeat.
    // Here a repeated false still has work to do below, so the two directions are handled
    // separately.
    previous = std::exchange(**state, is_connected);
  }
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    with_core(*guard, [is_connected](engine::Velkor& core) {
      if (const auto link = relay_link(core, TransportType::Reticulum)) link->set_status(carrier_status(is_connected));
    });
  }
  if (is_connected) {
    // A repeated connect has already refreshed the link's status and needs neither a second flush
    // nor another event.
    if (previous) return {};
    {
      auto guard = lock_protocol();
      if (!guard) return std::unexpected(std::move(guard.error()));
      with_core(*guard, [](engine::Velkor& core) {
        // The warning limits are reset before the flush and under the same guard, so the messages
        // flushed on a new connection run against fresh limits.
        core.reset_gateway_warning_limits();
        core.flush_outbox();
      });
    }
    dispatch_event(protocol::ProtocolEvent::TransportSwitched{
        .from = std::nullopt, .to = "Reticulum", .reason = "Connected to Reticulum daemon"});
    return {};
  }
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // Capabilities are cleared on each disconnect report, even when the bridge was already down;
    // only the event below depends on a real change. With false stored and false reported, the
    // adverts are cleared and no event is sent.
    with_core(*guard, [](engine::Velkor& core) { core.clear_gateway_capabilities(); });
  }
  if (previous) {
    dispatch_event(protocol::ProtocolEvent::TransportSwitched{
        .from = "Reticulum", .to = "None", .reason = "Disconnected from Reticulum daemon"});
  }
  return {};
}

std::optional<ReticulumOutboundMessage> VelkorApi::reticulum_get_next_message() {
  // While the host reports the daemon as down, the link is not asked for anything, so its frames
  // stay queued. The state lock ends with this condition, before the protocol lock is taken.
  if (!*lock_or_recover(reticulum_state_, kReticulumStateField)) return std::nullopt;
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) -> std::optional<ReticulumOutboundMessage> {
    const auto link = relay_link(core, TransportType::Reticulum);
    if (!link) return std::nullopt;
    auto pulled = link->get_next_message();
    if (!pulled || !*pulled) return std::nullopt;
    transport::OutboundFrame& frame = **pulled;
    const core::Message& message = carried_message(frame);
    // Unlike the Internet record, this one has no relay operation fields; the gateway gets just
    // the id, recipient, bytes and reply id.
    return ReticulumOutboundMessage{.message_id = std::move(frame.key),
                                    .recipient = message.recipient,
                                    .data = std::move(frame.bytes),
                                    .reply_to_msg = reply_to_text(message)};
  });
}

void VelkorApi::reticulum_confirm_sent(std::string_view message_id) {
  {
    // The core and the link are told under two separate holds of the protocol lock, so another
    // caller may run in between. The block must end before the second guard is taken, or this call
    // would ask for a lock it already holds.
    auto guard = lock_protocol_recovering();
    with_core(guard, [message_id](engine::Velkor& core) {
      if (auto applied = core.handle_confirm_sent(message_id); !applied) {
        log::warn(kBindLogTarget, "Failed to apply welcome lifecycle transport confirmation (reticulum)",
                  {log::field("message_id", message_id), log::field("error", applied.error().display())});
      }
    });
  }
  auto guard = lock_protocol_recovering();
  with_core(guard, [message_id](engine::Velkor& core) {
    if (const auto link = relay_link(core, TransportType::Reticulum)) link->confirm_sent(message_id);
  });
}

void VelkorApi::reticulum_send_failed(std::string_view message_id) {
  reticulum_send_failed_with_reason(message_id, "Reticulum transport send failed");
}

void VelkorApi::reticulum_send_failed_with_reason(std::string_view message_id, std::optional<std::string_view> reason) {
  {
    auto guard = lock_protocol_recovering();
    with_core(guard, [&](engine::Velkor& core) {
      // The core receives the reason unchanged, and an error is only logged, so the link's own
      // report below happens either way.
      if (auto applied = core.handle_host_send_failure(message_id, reason, TransportType::Reticulum); !applied) {
        log::warn(kBindLogTarget, "Failed to apply welcome lifecycle transport failure (reticulum)",
                  {log::field("message_id", message_id), log::field("error", applied.error().display())});
      }
    });
  }
  // The relay's pushed-on reasons name Internet outcomes: the gateway's
  // link is told of every failure.
  auto guard = lock_protocol_recovering();
  with_core(guard, [message_id](engine::Velkor& core) {
    if (const auto link = relay_link(core, TransportType::Reticulum)) link->report_send_failure(message_id);
  });
}

std::expected<void, VelkorError> VelkorApi::reticulum_message_received(std::string_view peer_id, ByteView data) {
  {
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto taken = with_core(*guard, [&](engine::Velkor& core) -> transport::TransportResult<void> {
      const auto link = relay_link(core, TransportType::Reticulum);
      if (!link) return {};
      // The peer id is passed on even when empty; this bridge has no separate path for an unknown
      // sender.
      return link->on_data_received_from(data, peer_id);
    });
    if (!taken) return std::unexpected(frame_refused("Failed to process reticulum message: ", taken.error()));
  }
  {
    // Draining takes the lock afresh, so other callers may run after the link accepted the frame.
    // If this second lock fails, the host gets an error although the frame is already in the link.
    auto guard = lock_protocol();
    if (!guard) return std::unexpected(std::move(guard.error()));
    drain_receive_core(*guard);
  }
  return report_neighbor(peer_id, "Reticulum", std::nullopt);
}

void VelkorApi::reticulum_peer_presence(std::string_view peer_id, bool online,
                                        std::optional<std::uint64_t> last_seen_ms) {
  if (peer_id.empty()) return;
  auto guard = lock_protocol_recovering();
  with_core(guard, [&](engine::Velkor& core) {
    // The source is stated so that the core can tell gateway sightings from those the Internet
    // bridge passes on through its own entry point.
    core.on_peer_presence(peer_id, online, last_seen_ms, protocol::PresenceSource::Reticulum);
  });
}

std::vector<std::string> VelkorApi::reticulum_presence_watchlist() {
  auto guard = lock_protocol_recovering();
  return with_core(guard, [](engine::Velkor& core) { return core.presence_watchlist(); });
}

std::expected<void, VelkorError> VelkorApi::reticulum_gateway_capabilities(
    const std::vector<std::string>& capabilities) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  with_core(*guard, [&capabilities](engine::Velkor& core) { core.set_gateway_capabilities(capabilities); });
  return {};
}

// ---- Address declarations ----

void VelkorApi::internet_address_declared(std::string_view address) {
  auto guard = lock_protocol_recovering();
  // The four declaration callbacks return nothing, so the host only delivers the relay's or
  // gateway's answer and is not told what the core made of it.
  with_core(guard, [address](engine::Velkor& core) { core.handle_relay_address_declared(address); });
}

void VelkorApi::internet_address_declaration_refused(std::string_view reason) {
  auto guard = lock_protocol_recovering();
  with_core(guard, [reason](engine::Velkor& core) { core.handle_relay_declaration_refused(reason); });
}

void VelkorApi::reticulum_address_declared(std::string_view address) {
  auto guard = lock_protocol_recovering();
  with_core(guard, [address](engine::Velkor& core) { core.handle_gateway_address_declared(address); });
}

void VelkorApi::reticulum_address_declaration_refused(std::string_view reason) {
  auto guard = lock_protocol_recovering();
  with_core(guard, [reason](engine::Velkor& core) { core.handle_gateway_declaration_refused(reason); });
}

std::expected<AddressDeclaration, VelkorError> VelkorApi::gateway_address_declaration(ByteView challenge) {
  auto guard = lock_protocol();
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The declaration is built for the challenge the caller passes in. The core's result is local to
  // the lambda, so its address, key and signature are moved into the host's record without
  // copying.
  return with_core(*guard, [challenge](engine::Velkor& core) -> std::expected<AddressDeclaration, VelkorError> {
    auto declaration = core.build_gateway_address_declaration(challenge);
    if (!declaration) return std::unexpected(VelkorError::from_protocol_error(declaration.error()));
    return AddressDeclaration{.address = std::move(declaration->address),
                              .public_key = std::move(declaration->public_key),
                              .signature = std::move(declaration->signature)};
  });
}

}  // namespace velkor::ffi
