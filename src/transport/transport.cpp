/*
 * Supplies the behaviour a link gets for each operation it does not override. Ingress and peer
 * addressing are refused with an error, pulls and peer lists come back empty, and confirmations or
 * frame sizes are only logged. The texts take the link's name from its transport_type(), so one
 * default serves different links.
 */
#include "transport/transport.h"

#include <fmt/format.h>

#include "core/message_json.h"
#include "platform/log/log.h"
#include "transport/log_target.h"

namespace velkor::transport {

namespace log = platform::log;

TransportResult<void> Transport::send_to_peer(std::string_view peer_id, const core::Message&) {
  return std::unexpected(TransportError::other(
      fmt::format("{} transport cannot address peer {} independently of the recipient", name(), peer_id)));
}

std::vector<ConnectedPeer> Transport::connected_peers() const { return {}; }

// The call is virtual, so a link that overrides only connected_peers() still gets a matching
// count, at the cost of building the list.
std::size_t Transport::connected_peer_count() const { return connected_peers().size(); }

TransportResult<void> Transport::start() { return {}; }

TransportResult<void> Transport::on_data_received(ByteView) {
  return std::unexpected(TransportError::other(fmt::format(
      "{} transport does not accept whole-message data; use the transport's fragment/event ingress instead", name())));
}

TransportResult<void> Transport::on_data_received_from(ByteView bytes, std::string_view) {
  // The qualified name bypasses virtual dispatch: a link that overrides only on_data_received()
  // still refuses here, and has to override this method too if it accepts data with a peer id.
  return Transport::on_data_received(bytes);
}

TransportResult<void> Transport::on_fragment_received(ByteView) {
  return std::unexpected(TransportError::other(
      fmt::format("{} transport does not reassemble fragments; use on_data_received instead", name())));
}

TransportResult<void> Transport::on_fragment_received_from(ByteView, std::string_view) {
  return std::unexpected(TransportError::other(
      fmt::format("{} transport does not reassemble fragments; use on_data_received_from instead", name())));
}

// An empty optional inside a successful result means nothing is waiting, which callers can tell
// apart from a failed pull.
TransportResult<std::optional<OutboundFrame>> Transport::get_next_message() { return std::nullopt; }

TransportResult<std::optional<OutboundFrame>> Transport::get_next_fragment() { return std::nullopt; }

// The notifier is not stored, so a link that keeps this default never calls it and its host gets
// no wake-up from it.
void Transport::set_on_messages_available(MessagesAvailableNotifier) {
  log::warn(kLogTarget,
            "set_on_messages_available: transport has no outbound-available callback; callback dropped",
            {field("transport", name())});
}

void Transport::confirm_sent(std::string_view message_id) {
  log::debug(kLogTarget, "confirm_sent: transport has no confirmation loop; ignoring",
             {field("transport", name()), field("message_id", message_id)});
}

void Transport::settle_received(const platform::codec::Uuid&, const core::SenderHash&, bool) {}

void Transport::report_send_failure(std::string_view message_id) {
  log::debug(kLogTarget, "report_send_failure: transport has no confirmation loop; ignoring",
             {field("transport", name()), field("message_id", message_id)});
}

void Transport::set_peer_mtu(std::string_view peer_id, std::uint32_t max_payload) {
  log::warn(kLogTarget, "set_peer_mtu: transport is not MTU-aware; ignoring",
            {field("transport", name()), field("peer", peer_id), field("max_payload", max_payload)});
}

void Transport::clear_peer_mtu(std::string_view peer_id) {
  log::debug(kLogTarget, "clear_peer_mtu: transport is not MTU-aware; ignoring",
             {field("transport", name()), field("peer", peer_id)});
}

TransportResult<core::Message> Transport::deserialize_message(ByteView bytes) const {
  auto message = core::message_from_bytes(bytes);
  // The format error is converted so that callers see one error type, with its Core or
  // serialization kind kept.
  if (!message) return std::unexpected(transport_error_from(message.error()));
  return std::move(*message);
}

}  // namespace velkor::transport
