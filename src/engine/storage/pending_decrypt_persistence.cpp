// Velkor as the persistence of the pending-decryption queue: records go
// through the one write path, events out under one shared-state lock.
#include "engine/velkor.h"

namespace velkor::engine {

std::expected<void, ProtocolError> Velkor::store_pending_decrypt_record(std::string_view key, std::string value) {
  if (auto stored = store_protocol_state("pending_decrypt_entries", key, as_bytes(value)); !stored) {
    return std::unexpected(ProtocolError::internal(stored.error().display()));
  }
  return {};
}

void Velkor::emit_event_batch(std::vector<ProtocolEvent> events) {
  auto guard = shared_->lock();
  if (!guard) {
    // Dropped one by one, so the poisoned state is reported as usual.
    for (ProtocolEvent& event : events) shared_->emit_event(std::move(event));
    return;
  }
  for (ProtocolEvent& event : events) (*guard)->deliver_event(std::move(event));
}

}  // namespace velkor::engine
