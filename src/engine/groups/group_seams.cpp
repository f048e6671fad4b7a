// Group roads that other parts of the engine complete: the retry of
// buffered commits and messages once a group's state advanced, the relay
// broadcast of a group message and the document-version offer to a new
// member. Until they are there, nothing waits, the relay path is declined
// (the send falls back to one copy per member) and nothing is offered.
#include "engine/velkor.h"

namespace velkor::engine {

void Velkor::drain_pending_commits(std::string_view /*group_id*/) {}

void Velkor::drain_pending_group_messages(std::string_view /*group_id*/) {}

std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_relay_broadcast(
    const GroupCiphertext& /*ciphertext*/, core::MessagePriority /*priority*/) {
  return std::unexpected(ProtocolError::internal("Relay broadcast is not available"));
}

void Velkor::offer_versions_on_contact(std::string_view /*group_id*/, std::string_view /*peer_id*/,
                                       std::string_view /*cause*/) {}

}  // namespace velkor::engine
