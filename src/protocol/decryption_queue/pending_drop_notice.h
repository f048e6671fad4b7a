// The host notice for an undecryptable message dropped from the pending
// decryption queue (or refused by it): one warning line and one
// "protocol.message.decryption_failed" event each. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/message.h"
#include "protocol/decryption_queue/pending_decrypt_entry.h"
#include "protocol/protocol_event.h"

namespace velkor::protocol {

// The event's reason for a drop under `reason` (a queue reason such as
// "ttl_expired"): a file chunk names its stalled transfer, anything else
// says it is recoverable only if the sender resends.
std::string pending_drop_reason_text(const core::Message& message, std::string_view reason);

// Logs the warning for one dropped message and appends its event
// (MessageDecryptionFailed, code PendingQueueDropped).
void log_pending_decrypt_eviction(const core::Message& message, std::string_view reason,
                                  std::vector<ProtocolEvent>& events);

// The events of dropped entries, in their order.
std::vector<ProtocolEvent> pending_decrypt_drop_notices(const std::vector<DroppedPendingEntry>& dropped);

}  // namespace velkor::protocol
