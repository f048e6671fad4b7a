// A host link's report that the frame carrying a peer's Welcome could not
// be delivered: an unreachable verdict parks the Welcome, anything else goes
// to the Welcome failure policy.
#include "engine/sessions/session_layer_state.h"
#include "delivery/transport_outcomes.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

// Matches the reported frame id to a peer, then ends in quiet success, in parking or in the
// failure policy. An empty optional means the id matched no peer's Welcome, which the caller can
// tell apart from a report dealt with here. An inner error comes from the handler that was called.
std::optional<std::expected<void, ProtocolError>> Velkor::handle_welcome_send_report(
    std::string_view message_id, std::optional<std::string_view> code, bool relay_stored,
    std::optional<protocol::TransportType> transport) {
  const std::optional<std::string> peer = welcome_peer_for_frame(message_id);
  if (!peer) return std::nullopt;
  if (code == "recipient_unreachable") {
    if (transport) transport_outcomes_->record(*peer, *transport, false, false, clock_->now_monotonic());
    const auto& record = sessions_->welcome_lifecycles.find(*peer)->second;
    // Both conditions are needed: a relay-stored verdict on a record in another state, or an
    // unstored one on a Failed record, still goes on to the unreachable handler.
    if (relay_stored && record.state == protocol::WelcomeState::Failed) {
      log::debug(kProtocolLogTarget, "Held verdict for a Welcome this send already failed; not failing it twice",
                 {log::field("peer_id", *peer), log::field("message_id", message_id)});
      return std::expected<void, ProtocolError>{};
    }
    return handle_recipient_unreachable(*peer, "recipient_unreachable");
  }
  // Read when the report arrives, so it tells whether any link is up now, not when the frame was
  // sent.
  const bool no_carrier = transports_->available_transports().empty();
  auto handled = handle_welcome_send_failure(*peer, protocol::DeliveryFailureCode::TransportUnavailable, code,
                                             no_carrier, "transport_failed");
  if (!handled) return std::unexpected(std::move(handled.error()));
  return std::expected<void, ProtocolError>{};
}

}  // namespace velkor::engine
