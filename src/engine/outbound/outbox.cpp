// The engine's side of the outbox: eviction and retirement, which reach
// the acknowledgement waits, the retry queue, custody receipts, the links'
// delivery statistics and the host events; and which entries the outbox
// resends itself.
#include "delivery/outbox.h"

#include "delivery/sent_connection_requests.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "reliability/ack_manager.h"
#include "reliability/custody/custody_receipts.h"
#include "reliability/retry_queue.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

void Velkor::outbox_insert(const platform::codec::Uuid& message_id, delivery::ResendRecord record) {
  outbox_->insert_resend_record(message_id, std::move(record));
}

std::optional<delivery::ResendRecord> Velkor::take_resend_record(const core::Message& message, bool is_chunk) {
  return outbox_->take_resend_record(message, is_chunk);
}

void Velkor::outbox_upsert(const core::Message& message, protocol::TransportType transport, std::uint32_t attempts) {
  outbox_->upsert(message, transport, attempts);
}

// Makes room first and stores the message afterwards. With no victim the message is simply
// inserted as unsent. A victim is retired in full, so its acknowledgement wait and queued resend
// go along with its outbox entry.
void Velkor::enforce_outbox_capacity(const core::Message& message) {
  if (const std::optional<platform::codec::Uuid> victim = outbox_->capacity_victim(message)) {
    const std::optional<delivery::OutboxEntry> retired = retire_outbound_message(*victim, "outbox eviction");
    // The test looks at the arriving message, not at the victim: when a file chunk pushes an entry
    // out, the victim is still retired but the host gets no event for it.
    if (message.content_type != core::ContentType::FileChunk) {
      emit_event(ProtocolEvent::MessageFailed{.message_id = victim->to_string(),
                                              .reason = "Outbox capacity exceeded",
                                              .retry_count = retired ? retired->attempt_count : 0});
      if (std::optional<std::string> recipient = take_sent_record(*victim)) {
        report_undeliverable_connection_request(std::move(*recipient), victim->to_string(),
                                                "outbox_capacity_exceeded",
                                                "Connection request undeliverable: outbox capacity exceeded");
      }
    }
  }
  outbox_->insert_unsent(message);
}

// Gives up on a message for good. The removed entry is handed back because callers can no longer
// look it up, and is empty when the outbox held none.
std::optional<delivery::OutboxEntry> Velkor::retire_outbound_message(const platform::codec::Uuid& message_id,
                                                                     std::string_view reason) {
  // Kept as a local value before settling, because the steps below drop the message's records.
  const std::optional<std::string> file_id = media_file_of_chunk_message(message_id);
  // Settled before its transfer, which settles every chunk message it has.
  std::optional<delivery::OutboxEntry> entry = settle_message(message_id);
  if (file_id) retire_outbound_media(*file_id, reason);
  // An entry without a last transport was never taken by a link, so no link's statistics suffer
  // for it.
  if (entry && entry->last_transport) transports_->record_delivery_failure(*entry->last_transport);
  return entry;
}

// Ends the resends and the wait whatever the outcome was: acknowledge here only closes the wait,
// and retire_outbound_message calls this for failures too.
std::optional<delivery::OutboxEntry> Velkor::settle_message(const platform::codec::Uuid& message_id) {
  retry_queue_->remove(message_id.to_string());
  ack_manager_->acknowledge(message_id);
  return clear_outbox_record(message_id);
}

// Leaves the retry queue and the acknowledgement wait alone; settle_message clears those first.
std::optional<delivery::OutboxEntry> Velkor::clear_outbox_record(const platform::codec::Uuid& message_id) {
  custody_receipts_->forget(message_id);
  group_mesh_->copy_seals.forget(message_id);
  return outbox_->remove(message_id);
}

// Null means either that there is no entry or that another tracker resends it, so callers skip the
// message in both cases. The pointer leads into the outbox and must not be used after the entry is
// removed.
const delivery::OutboxEntry* Velkor::outbox_entry_for(const platform::codec::Uuid& message_id) const {
  // Connection requests and Welcomes are resent by their own trackers.
  if (sent_connection_requests_->find(message_id.to_string())) return nullptr;
  // The lifecycles are keyed by peer, so finding a message id takes a walk over them.
  for (const auto& [peer, lifecycle] : sessions_->welcome_lifecycles) {
    if (lifecycle.welcome_message.id == message_id) return nullptr;
  }
  return outbox_->find(message_id);
}

}  // namespace velkor::engine
