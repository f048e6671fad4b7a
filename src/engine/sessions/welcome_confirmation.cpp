// A host link's confirmation that a Welcome frame left the device: the
// lifecycle becomes Sent and the peer is probed at once.
#include <fmt/format.h>

#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"

namespace velkor::engine {

namespace {

using protocol::DeliveryFailureCode;
using protocol::WelcomeState;

// A late confirmation does not undo an unreachable verdict, and a send
// already parked for one stays parked.
bool confirmation_changes_nothing(const protocol::WelcomeLifecycleRecord& record) {
  switch (record.state) {
    case WelcomeState::Sent:
    case WelcomeState::Expired:
      return true;
    // Only the unreachable verdict blocks the confirmation. A Welcome that failed with Timeout,
    // for instance, may still become Sent.
    case WelcomeState::Failed:
      return record.last_reason_code == DeliveryFailureCode::PeerUnreachable;
    // With unreachable_parks at 0 the confirmation counts; from 1 on it is ignored.
    case WelcomeState::SendAttempted:
      return record.unreachable_parks > 0;
    case WelcomeState::Created:
      return false;
  }
  return false;
}

}  // namespace

// Scans the lifecycles and compares message ids as text, since the map is keyed by peer. Returns a
// copy of the key, or nullopt when the frame belongs to no Welcome held here.
std::optional<std::string> Velkor::welcome_peer_for_frame(std::string_view message_id) const {
  for (const auto& [peer, record] : sessions_->welcome_lifecycles) {
    if (record.welcome_message.id.to_string() == message_id) return peer;
  }
  return std::nullopt;
}

// A message id that matches no Welcome is a success without effect, so a link may report any frame
// it sent. The same holds for states a confirmation does not change, which means no event and no
// probe for a repeated report.
std::expected<void, ProtocolError> Velkor::handle_confirm_sent(std::string_view message_id) {
  const std::optional<std::string> peer = welcome_peer_for_frame(message_id);
  if (!peer) return {};
  protocol::WelcomeLifecycleRecord& record = sessions_->welcome_lifecycles.find(*peer)->second;
  if (confirmation_changes_nothing(record)) return {};
  // Reset before the transition so that its single write saves Sent together with the cleared
  // retry and error fields.
  record.next_retry_at_ns.reset();
  record.last_reason_code.reset();
  record.last_transport_error.reset();
  if (auto moved = transition_welcome_lifecycle(*peer, WelcomeState::Sent, "transport_confirmed"); !moved) {
    return moved;
  }
  auto found = sessions_->welcome_lifecycles.find(*peer);
  if (found == sessions_->welcome_lifecycles.end()) {
    return std::unexpected(ProtocolError::internal(fmt::format("Missing welcome lifecycle for {}", *peer)));
  }
  const protocol::WelcomeLifecycleRecord& sent = found->second;
  emit_event(ProtocolEvent::WelcomeSendSucceeded{.peer_id = sent.peer_id,
                                                 .message_id = sent.welcome_message.id.to_string(),
                                                 .group_id = sent.group_id,
                                                 .attempt = sent.attempt});
  // Reached only after the Sent state was stored. The probe asks the peer for the proof that
  // confirms the session; a link's report alone leaves it unconfirmed.
  send_confirmation_probe(*peer, "transport_confirmed");
  return {};
}

}  // namespace velkor::engine
