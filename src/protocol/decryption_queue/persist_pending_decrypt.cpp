/*
 * Parks a message in the queue and brings storage and host into line with the result. The order is
 * enqueue, build the new record, clear the records of dropped entries, emit the events, then store
 * the new record.
 */
#include "protocol/decryption_queue/persist_pending_decrypt.h"

#include <optional>
#include <utility>

#include "platform/log/log.h"
#include "protocol/decryption_queue/pending_decrypt_record.h"
#include "protocol/decryption_queue/pending_drop_notice.h"
#include "protocol/log_targets.h"

namespace velkor::protocol {

namespace log = platform::log;

namespace {


}  // namespace

void persist_pending_decrypt(DecryptionQueue& queue, const PendingQueueConfig& config,
                             PendingDecryptPersistence& engine, std::string_view peer_id, core::Message message,
                             std::optional<protocol::TransportType> received_via) {
  // The message is moved away here; from now on it is reached through the queue's entry or through
  // result.refused.
  EnqueueResult result = queue.enqueue(config, peer_id, std::move(message), protocol::transport_to_byte(received_via));

  // The accepted message is the newest entry of its peer; its record is
  // written from there, stamped with the time the queue took it.
  std::optional<std::pair<std::string, std::string>> record;  // key, value
  const auto* entries = queue.entries(peer_id);
  if (result.accepted && entries != nullptr && engine.has_protocol_state_storage()) {
    const PendingDecryptEntry& entry = entries->back();
    // Integer division cuts to whole milliseconds: 1,999,999 ns becomes 1.
    const std::int64_t first_received_at_ms = entry.enqueued_at_unix_nanos / 1'000'000;
    record.emplace(entry.message_id,
                   pending_decrypt_record_json(peer_id, entry.message, first_received_at_ms, received_via));
  }

  // Clearing precedes storing, so it cannot delete the record written below, even if a dropped
  // entry had the same id.
  for (const auto& dropped : result.dropped) engine.clear_pending_decrypt_record(dropped.entry.message_id);
  std::vector<ProtocolEvent> events = pending_decrypt_drop_notices(result.dropped);
  if (result.refused) {
    log_pending_decrypt_eviction(result.refused->message, drop_reason_text(result.refused->reason), events);
  }
  if (!events.empty()) engine.emit_event_batch(std::move(events));

  // Empty when the message was not accepted or no storage is installed.
  if (!record) return;
  if (auto stored = engine.store_pending_decrypt_record(record->first, std::move(record->second)); !stored) {
    log::warn(kStorageLogTarget, "Failed to persist pending decryption entry",
              {{"peer_id", std::string(peer_id)}, {"message_id", record->first}, {"error", stored.error().display()}});
  }
}

}  // namespace velkor::protocol
