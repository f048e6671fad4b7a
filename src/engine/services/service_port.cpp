// The mesh services' way out of the registry: its messages go as the
// engine's own control messages, its events to the host.
#include <type_traits>
#include <variant>

#include "engine/velkor.h"

namespace velkor::engine {

// Gives the registry two ways back into the engine: one sends a message, the other turns a service
// event into a protocol event. A send reports plain success or failure, so the error behind a
// failed one does not reach the registry. The message is const, so its content is copied rather
// than moved. Both methods work from their argument alone and keep no state here.
bool Velkor::send_service_message(const services::OutboundServiceMessage& message) {
  return send_internal_message(message.recipient, message.content, message.priority).has_value();
}

// The visitor is instantiated once per event alternative and picks its branch at compile time, so
// each branch may name fields that the other alternatives lack.
void Velkor::raise_service_event(const services::ServiceEvent& event) {
  std::visit(
      [this](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, services::ServiceEvent::Discovered>) {
          deliver_event_quietly(ProtocolEvent::ServiceDiscovered{.query_id = kind.query_id,
                                                                 .service_id = kind.service_id,
                                                                 .version = kind.version,
                                                                 .provider_peer_id = kind.provider,
                                                                 .capabilities = kind.capabilities,
                                                                 .hop_count = kind.hop_count});
        } else if constexpr (std::is_same_v<Kind, services::ServiceEvent::RequestReceived>) {
          deliver_event_quietly(ProtocolEvent::ServiceRequestReceived{.request_id = kind.request_id,
                                                                      .service_id = kind.service_id,
                                                                      .method = kind.method,
                                                                      .body = kind.body,
                                                                      .sender = kind.sender});
        } else {
          // This branch takes every alternative not named above. A new alternative without these
          // fields fails to compile here, and one that has them would be reported as a response,
          // so give it a branch of its own. The event's sender becomes the provider, because the
          // peer that answers is the one providing the service.
          deliver_event_quietly(ProtocolEvent::ServiceResponseReceived{.request_id = kind.request_id,
                                                                       .service_id = kind.service_id,
                                                                       .status = kind.status,
                                                                       .body = kind.body,
                                                                       .provider_peer_id = kind.sender});
        }
      },
      event.kind);
}

}  // namespace velkor::engine
