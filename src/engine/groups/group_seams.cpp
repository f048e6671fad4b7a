// Group roads that other parts of the engine complete: the document-sync
// frames that arrive inside group messages, the relay broadcast of a group
// message and the document-version offer to a new member. Until they are
// there, frames are dropped, the relay path is declined (the send falls
// back to one copy per member) and nothing is offered.
#include "engine/velkor.h"

namespace velkor::engine {

void Velkor::handle_sync_frame_bytes(std::string_view /*group_id*/, std::string_view /*sender*/,
                                     std::string_view /*frame*/) {}

std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_relay_broadcast(
    const GroupCiphertext& /*ciphertext*/, core::MessagePriority /*priority*/) {
  return std::unexpected(ProtocolError::internal("Relay broadcast is not available"));
}

void Velkor::offer_versions_on_contact(std::string_view /*group_id*/, std::string_view /*peer_id*/,
                                       std::string_view /*cause*/) {}

}  // namespace velkor::engine
