// Messages parked in the decryption queue because their session did not
// exist yet: parked by the decrypting stages, replayed through them once it
// does (with the acknowledgement their first arrival did not get), expired
// by the tick, and dropped when their sender's session is reset.
#include <utility>

#include "core/lamport.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/decryption_queue/pending_drop_notice.h"
#include "protocol/log_targets.h"
#include "protocol/rich_payload.h"
#include "reliability/deduplicator.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

namespace {

// At most this many expired parked messages are dropped per tick.
constexpr std::size_t kPendingDecryptExpiriesPerTick = 256;

// Expects a message whose decrypted content is already applied, hence the fixed `encrypted =
// true`. The transport reads "delayed" in place of the link the message first came by.
ProtocolEvent delayed_received_event(const core::Message& message) {
  return ProtocolEvent::MessageReceived{
      .message_id = message.id.to_string(),
      .sender = message.sender,
      .recipient = message.recipient,
      .content = message.content,
      .hop_count = message.hop_count,
      .transport = "delayed",
      .timestamp = message.timestamp,
      .lamport_clock = message.lamport_clock,
      .reply_to_msg = message.reply_to_msg ? std::optional(message.reply_to_msg->to_string()) : std::nullopt,
      .reply_context = message.reply_context,
      .content_type = std::string(core::content_type_name(message.content_type)),
      .media_metadata = message.media_metadata,
      .forward_info = message.forwarded_from,
      .encrypted = true,
      .app_id = message.app_id};
}

// Marks a replay for the decrypting stages until it ends, however it ends.
class ReplayMark {
 public:
  // Sets the flag and keeps its earlier value in one step. The mark holds a reference, so the flag
  // must outlive it.
  explicit ReplayMark(bool& mark) : mark_(mark), was_(std::exchange(mark, true)) {}
  // Puts back the earlier value, not false: a drain started inside another one saves true and
  // restores true, so the outer replay stays marked until its own end.
  ~ReplayMark() { mark_ = was_; }
  // A copy would restore the flag a second time, possibly while a replay is still going on.
  ReplayMark(const ReplayMark&) = delete;
  ReplayMark& operator=(const ReplayMark&) = delete;

 private:
  bool& mark_;
  bool was_;
};

}  // namespace

void Velkor::park_pending_decrypt(std::string_view sender, const core::Message& message,
                                  std::optional<TransportType> transport) {
  // A replayed message has left the queue for good: parked again it would
  // lose its link and start its time anew, and its acknowledgement could
  // never be sent.
  if (decryption_.replaying_parked) return;
  protocol::persist_pending_decrypt(*decryption_queue_, config_.encryption.pending_queue, *this, sender, message,
                                    transport);
}

// Expires the sender's overdue messages first, so they are reported as dropped and not replayed,
// then takes the rest out of the queue and runs each through the decrypting stages once. No
// outcome puts a message back. It is called after the session is confirmed or joined, since before
// that the replay would only lose the messages.
void Velkor::drain_pending_decrypts(std::string_view sender) {
  const protocol::PendingQueueConfig& queue_config = config_.encryption.pending_queue;
  std::vector<protocol::DroppedPendingEntry> expired =
      decryption_queue_->expire_peer(queue_config, sender, clock_->now_unix_nanos());
  for (const auto& dropped : expired) clear_pending_decrypt_record(dropped.entry.message_id);
  emit_event_batch(protocol::pending_decrypt_drop_notices(expired));

  std::vector<protocol::PendingDecryptEntry> entries = decryption_queue_->drain_for_peer(queue_config, sender);
  // The stored records go as soon as the entries leave the queue, before the first replay and
  // whatever its outcome.
  for (const auto& entry : entries) clear_pending_decrypt_record(entry.message_id);
  if (entries.empty()) return;
  log::info(kProtocolLogTarget, "Processing pending encrypted messages",
            {log::field("sender", sender), log::field("count", entries.size())});

  const ReplayMark replaying(decryption_.replaying_parked);
  for (protocol::PendingDecryptEntry& entry : entries) {
    const core::Message& message = entry.message;
    // Empty when the byte names no link. The message is still replayed and its id still recorded,
    // but send_deferred_ack then sends nothing.
    const std::optional<TransportType> arrival = protocol::transport_from_byte(entry.received_via);
    // Ends a message that was taken: its id is held against later copies, then the acknowledgement
    // goes out. Blocked, rejected and still undecryptable messages do not come here, so their ids
    // stay free and their senders hear nothing.
    auto finish = [&](bool unopened = false) {
      // A seal that did not open proves no sender, so its id is not held.
      if (!unopened && deduplicator_->record_inbound(reliability::SeenKey::of(message))) note_seen_id_recorded();
      send_deferred_ack(message, arrival, unopened);
    };
    // Asked again at replay because the user may have blocked the sender while the message was
    // parked.
    if (is_user_blocked(message.sender)) {
      log::debug(kProtocolLogTarget, "Dropping pending message from blocked user",
                 {log::field("sender", message.sender), log::field("message_id", entry.message_id)});
      continue;
    }
    // Chunks go to the content handler and not through the dispatch below. With an outcome other
    // than the two handled ones, the chunk is neither recorded as seen nor acknowledged.
    if (message.content_type == core::ContentType::FileChunk) {
      // Filed even when its link was not recorded; only its acknowledgement needs one.
      const ChunkOutcome chunk = handle_inbound_content(message, arrival);
      if (chunk == ChunkOutcome::Handled || chunk == ChunkOutcome::HandledUnopened) {
        finish(chunk == ChunkOutcome::HandledUnopened);
      }
      continue;
    }
    DispatchOutcome outcome = dispatch_inbound_message(message, std::nullopt);
    switch (outcome.kind) {
      case DispatchOutcome::Kind::Handled:
        finish(outcome.unopened);
        log::debug(kProtocolLogTarget, "Delayed message was consumed internally",
                   {log::field("message_id", entry.message_id)});
        break;
      case DispatchOutcome::Kind::Rejected:
        log::debug(kProtocolLogTarget, "Delayed message was rejected by security gate",
                   {log::field("message_id", entry.message_id)});
        break;
      // Neither the id nor an acknowledgement is recorded here: holding the id would make the
      // sender's resend look like a duplicate.
      case DispatchOutcome::Kind::Unacknowledged:
        log::debug(kProtocolLogTarget,
                   "Delayed message still undecryptable during drain; dropping the queued copy (recovery is the "
                   "sender's resend)",
                   {log::field("message_id", entry.message_id)});
        break;
      case DispatchOutcome::Kind::Plaintext: {
        // The plaintext goes into a copy, because finish() still needs the message as it arrived
        // for the seen key and the acknowledgement.
        core::Message delivered = message;
        protocol::apply_decrypted_content(delivered, std::move(outcome.plaintext));
        delivered.metadata.insert_or_assign("delayed_decrypt", "true");
        // The local clock takes in the message's clock before delivery, so what the host sends in
        // answer is ordered after it.
        core::lamport_observe(lamport_clock_, delivered.lamport_clock);
        maybe_persist_lamport_clock(lamport_clock_);
        if (auto state = lock_shared_state()) {
          // Built before the message is moved into inbound_ready; the other way round, the event
          // would read a moved-from message.
          ProtocolEvent event = delayed_received_event(delivered);
          (*state)->inbound_ready.push_back(std::move(delivered));
          (*state)->deliver_event(std::move(event));
        }
        finish();
        log::debug(kProtocolLogTarget, "Processed delayed encrypted message",
                   {log::field("message_id", entry.message_id)});
        break;
      }
      case DispatchOutcome::Kind::NotControl:
        break;
    }
  }
}

// Works across all peers but only up to the cap, which keeps a tick short after a long backlog:
// 600 overdue messages take three ticks, 256, 256 and 88.
void Velkor::expire_pending_decrypts(std::int64_t now_unix_nanos) {
  std::vector<protocol::DroppedPendingEntry> expired =
      decryption_queue_->expire_all(config_.encryption.pending_queue, now_unix_nanos, kPendingDecryptExpiriesPerTick);
  for (const auto& dropped : expired) clear_pending_decrypt_record(dropped.entry.message_id);
  emit_event_batch(protocol::pending_decrypt_drop_notices(expired));
}

// Takes the same entries a drain would, but replays none and emits no drop notice; the caller gets
// only their number. Used on a session reset, when the session they were waiting for is gone.
std::size_t Velkor::drop_pending_decrypts_for_peer(std::string_view peer) {
  const auto dropped = decryption_queue_->drain_for_peer(config_.encryption.pending_queue, peer);
  for (const auto& entry : dropped) clear_pending_decrypt_record(entry.message_id);
  return dropped.size();
}

void Velkor::send_deferred_ack(const core::Message& message, std::optional<TransportType> transport,
                               bool unopened) {
  // Nothing goes out when the arrival link is unknown or the sender asked for no acknowledgement.
  // A failure further down is logged and not retried here.
  if (!transport || !message.requires_ack) return;
  if (auto sent = build_ack_message(message, *transport, unopened); !sent) {
    log::error(kProtocolLogTarget, "Failed to send deferred delivery ACK for drained message",
               {log::field("message_id", message.id.to_string()), log::field("error", sent.error().display())});
  }
}

}  // namespace velkor::engine
