/*
 * Reports messages lost from the pending queue, each with a warning line and a failure event for
 * the host. The batch function walks the dropped entries and calls the single-message one, which
 * appends to the caller's vector; that lets a caller add a refused message to the same batch.
 */
#include "protocol/decryption_queue/pending_drop_notice.h"

#include <fmt/format.h>

#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::protocol {

namespace log = platform::log;

namespace {


}  // namespace

std::string pending_drop_reason_text(const core::Message& message, std::string_view reason) {
  if (message.content_type == core::ContentType::FileChunk) {
    return fmt::format(
        "encrypted media chunk evicted from pending queue ({}); its file transfer is stalled until the sender resends",
        reason);
  }
  return fmt::format("encrypted message evicted from pending queue ({}); recoverable only if the sender resends",
                     reason);
}

void log_pending_decrypt_eviction(const core::Message& message, std::string_view reason,
                                  std::vector<ProtocolEvent>& events) {
  // The id text serves both the log line and the event. It is moved into the event, so the log
  // call has to come first.
  std::string message_id = message.id.to_string();
  log::warn(kDecryptionQueueLogTarget, "Encrypted message evicted from pending queue; recoverable only if the sender resends",
            {{"sender", message.sender},
             {"message_id", message_id},
             {"content_type", std::string(core::content_type_name(message.content_type))},
             {"reason", std::string(reason)}});
  events.emplace_back(ProtocolEvent::MessageDecryptionFailed{
      .message_id = std::move(message_id),
      .sender = message.sender,
      .code = DecryptionFailureCode::PendingQueueDropped,
      .reason = pending_drop_reason_text(message, reason),
  });
}

// Gives one event per entry, and an empty vector when nothing was dropped.
std::vector<ProtocolEvent> pending_decrypt_drop_notices(const std::vector<DroppedPendingEntry>& dropped) {
  std::vector<ProtocolEvent> events;
  events.reserve(dropped.size());
  for (const auto& entry : dropped) {
    log_pending_decrypt_eviction(entry.entry.message, drop_reason_text(entry.reason), events);
  }
  return events;
}

}  // namespace velkor::protocol
