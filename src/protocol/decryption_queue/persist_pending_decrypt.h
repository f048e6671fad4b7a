// Parking an undecryptable message: queue it, keep the stored records in
// step with the queue, tell the host about every message the queue dropped
// and store the new record. Runs under the engine's protocol lock.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "protocol/decryption_queue/decryption_queue.h"
#include "protocol/protocol_error.h"
#include "protocol/protocol_event.h"
#include "protocol/transport_type.h"

namespace velkor::protocol {

// What persisting needs of the engine.
class PendingDecryptPersistence {
 public:
  virtual ~PendingDecryptPersistence() = default;
  // False until a protocol-state storage is installed.
  virtual bool has_protocol_state_storage() const = 0;
  // Deletes the record of a message that left the queue; logs its own failure.
  virtual void clear_pending_decrypt_record(std::string_view message_id) = 0;
  // Delivers the events in order under one acquisition of the shared-state lock.
  virtual void emit_event_batch(std::vector<ProtocolEvent> events) = 0;
  // Seals and stores `value` under (pending_decrypt_entries, key).
  virtual std::expected<void, ProtocolError> store_pending_decrypt_record(std::string_view key, std::string value) = 0;
};

// Queues `message` from `peer_id`; clears the records of the entries the
// queue evicted, emits one drop event per evicted entry and one for the
// message itself when refused, all in one batch; then, when the message was
// queued and storage is installed, stores its PendingDecryptRecord. A
// record that cannot be stored is logged and the message stays queued.
void persist_pending_decrypt(DecryptionQueue& queue, const PendingQueueConfig& config,
                             PendingDecryptPersistence& engine, std::string_view peer_id, core::Message message,
                             std::optional<protocol::TransportType> received_via);

}  // namespace velkor::protocol
