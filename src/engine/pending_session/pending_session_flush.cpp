// Releasing the pending-session queue: the flush once a session is usable,
// the lifetime expiry, the wholesale failure of a recipient's messages and
// the earliest deadline the maintenance pass waits for.
#include <algorithm>

#include "delivery/outbox.h"
#include "engine/outbound/hand_over.h"
#include "engine/outbound/identifier_checks.h"
#include "engine/pending_session/pending_session_queue.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/deduplicator.h"
#include "sealed/envelope.h"

namespace velkor::engine {

namespace log = platform::log;
using platform::codec::Uuid;
using protocol::PendingMessage;

namespace {

// Empties the pending-session queue by sending, by expiring or by failing messages wholesale. A
// flush takes a recipient's list out of the map, decides message by message, and puts back what
// could not leave yet. Expiry and wholesale failure remove the messages first, then clear their
// stored records, then report them. These paths share the per-recipient map and next_expiry_ns,
// which maintenance compares with the clock to decide whether an expiry pass is due. That value
// may be earlier than the true minimum, since a pass that finds nothing recomputes it, but one
// that is too late would delay expiry.
constexpr std::string_view kLifetimeExceededReason = "Pending session lifetime exceeded";

// Whether the message was queued at or before now minus the lifetime.
bool outlived(const PendingMessage& message, std::int64_t now_ns, std::uint64_t lifetime_ms) {
  // None means the message has no deadline, so it never counts as outlived. The comparison
  // includes the deadline itself, matching the >= test in run_periodic_maintenance. Queued at
  // 5,000,000,000 ns with a 2,000 ms lifetime, a message is outlived from 7,000,000,000 ns on.
  const std::optional<std::int64_t> deadline = pending_deadline(message.queued_at_ns, lifetime_ms);
  return deadline && *deadline <= now_ns;
}

}  // namespace

// Each message ends in one of three ways: sent or dropped with its record cleared, queued again by
// choose_payload_path, or collected in requeue and put back with its record untouched. A recipient
// without an entry is a no-op.
void Velkor::flush_pending_messages(std::string_view recipient_view) {
  auto& lists = pending_session_->by_recipient;
  auto found = lists.find(recipient_view);
  if (found == lists.end()) return;
  // Copied because the erase below destroys the key, and the code after it still needs the name.
  const std::string recipient = found->first;
  // The list leaves the map before any message is handled, because choose_payload_path can queue
  // into the same map during the loop and would otherwise change the vector being walked.
  std::vector<PendingMessage> taken = std::move(found->second);
  lists.erase(found);

  // For a blocked recipient nothing goes back: each record is cleared and each message reported
  // failed.
  if (is_user_blocked(recipient)) {
    log::info(kProtocolLogTarget, "Dropping pending messages for blocked recipient",
              {log::field("recipient", recipient), log::field("count", taken.size())});
    for (const PendingMessage& message : taken) {
      const std::string id_text = message.message_id.to_string();
      clear_pending_message_record(id_text);
      emit_event(ProtocolEvent::MessageFailed{.message_id = id_text, .reason = "Recipient blocked", .retry_count = 0});
    }
    return;
  }

  log::info(kProtocolLogTarget, "Flushing pending messages",
            {log::field("recipient", recipient), log::field("count", taken.size())});
  // The ids are noted before the loop moves messages away; the sort at the end uses them to
  // restore the original order.
  std::vector<Uuid> flush_order;
  flush_order.reserve(taken.size());
  for (const PendingMessage& message : taken) flush_order.push_back(message.message_id);
  const std::int64_t now_ns = clock_->now_unix_nanos();
  const std::uint64_t lifetime_ms = config_.retry.pending_message_max_lifetime_ms;

  std::vector<PendingMessage> requeue;
  for (PendingMessage& message : taken) {
    const std::string id_text = message.message_id.to_string();
    // An outlived message is not sent, even though the session is now usable. It goes back so that
    // expire_pending_session_messages clears its record and reports it with the lifetime reason.
    if (outlived(message, now_ns, lifetime_ms)) {
      requeue.push_back(std::move(message));
      continue;
    }
    // A hit means the id is already recorded as seen, so sending it could deliver it twice. In
    // Bloom mode the hit may be a false positive and the message may never have left, so a failure
    // is reported; otherwise it is dropped with only a log line.
    if (deduplicator_->contains(own_seen_key(message.message_id))) {
      if (deduplicator_->mode() == reliability::DedupMode::Bloom) {
        log::warn(kProtocolLogTarget, "Pending message dropped on probabilistic dedup hit",
                  {log::field("message_id", id_text)});
        emit_event(ProtocolEvent::MessageFailed{
            .message_id = id_text,
            .reason = "Duplicate suppressed at flush (probabilistic dedup; possible false positive)",
            .retry_count = 0});
      } else {
        log::debug(kProtocolLogTarget, "Pending message already dispatched (dedup hit), dropping",
                   {log::field("message_id", id_text)});
      }
      clear_pending_message_record(id_text);
      continue;
    }
    // Validation works on a copy, so a rejected id costs only the id: it is reset, the message
    // still goes out, and a requeued message keeps its original value.
    std::optional<std::string> app_id = message.app_id;
    if (auto valid = validate_app_id(app_id); !valid) {
      log::warn(kProtocolLogTarget, "Pending message app id unreadable, using the configured id",
                {log::field("message_id", id_text), log::field("error", valid.error().display())});
      app_id.reset();
    }
    // Passing the original id and queued_at_ns matters when the message is queued again:
    // queue_pending_message then reuses both, so the sender's id stays valid and the lifetime does
    // not start over.
    auto decision = choose_payload_path(PayloadRequest{.recipient = recipient,
                                                       .content = message.content,
                                                       .priority = message.priority,
                                                       .reply_to = message.reply_to_msg,
                                                       .forwarded_from = message.forwarded_from,
                                                       .content_type = message.content_type,
                                                       .media_metadata = message.media_metadata,
                                                       .extras = message.rich,
                                                       .app_id = app_id,
                                                       .message_id = message.message_id,
                                                       .queued_at_ns = message.queued_at_ns,
                                                       .send_label = "flush_pending"});
    if (!decision) {
      log::warn(kProtocolLogTarget, "Failed to prepare pending message",
                {log::field("message_id", id_text), log::field("error", decision.error().display())});
      requeue.push_back(std::move(message));
      continue;
    }
    // The message is already back in the map, so adding it to requeue would duplicate it, and
    // clearing its record would remove the one just written.
    if (decision->kind == PayloadDecision::Kind::Queued) {
      // Queued again under the same id, which also rewrote its record.
      log::debug(kProtocolLogTarget, "Pending message re-queued", {log::field("message_id", id_text)});
      continue;
    }
    auto built = build_control_message(recipient, std::move(decision->payload), message.priority,
                                       message.reply_to_msg, app_id);
    if (!built) {
      log::warn(kProtocolLogTarget, "Failed to create pending message",
                {log::field("message_id", id_text), log::field("error", built.error().display())});
      requeue.push_back(std::move(message));
      continue;
    }
    // The freshly built message gets the queued id, so that the outbox entry, the record and the
    // events all refer to the same message.
    built->id = message.message_id;
    built->content_type = message.content_type;
    built->media_metadata = message.media_metadata;
    built->forwarded_from = message.forwarded_from;
    // Only content carrying the sealed prefix enters the outbox. The entry keeps the plaintext and
    // its metadata, from which a resend can be made, and is written before the send that moves the
    // built message away.
    if (built->content.size() > 10 && built->content.starts_with(sealed::kMlsEncPrefix)) {
      outbox_insert(message.message_id, delivery::ResendRecord{.plaintext = message.content,
                                                               .extras = message.rich,
                                                               .priority = message.priority,
                                                               .reply_to = message.reply_to_msg,
                                                               .content_type = message.content_type,
                                                               .media_metadata = message.media_metadata,
                                                               .forwarded_from = message.forwarded_from});
    }
    // Only a size refusal by every link is final. Other send errors keep the record and requeue
    // the message for a later flush.
    if (auto sent = send_via_transports(std::move(*built)); !sent) {
      log::warn(kProtocolLogTarget, "Failed to send pending message",
                {log::field("message_id", id_text), log::field("error", sent.error().display())});
      // Sealed, it is too large for every link that could take it: waiting
      // longer changes nothing.
      if (too_large_for_every_link(sent.error())) {
        clear_pending_message_record(id_text);
        emit_event(
            ProtocolEvent::MessageFailed{.message_id = id_text, .reason = sent.error().text(), .retry_count = 0});
        continue;
      }
      requeue.push_back(std::move(message));
      continue;
    }
    log::debug(kProtocolLogTarget, "Sent pending message", {log::field("message_id", id_text)});
    // Cleared only after the send succeeded; until then the record still stands for the message.
    clear_pending_message_record(id_text);
  }

  // Whatever the state of this side's Welcome: one given up is sent again
  // once the peer is heard from, so the session is not over.
  if (requeue.empty()) return;
  // Reached only with something to put back, so this never creates an empty entry. The entry may
  // already exist, holding messages queued during the loop.
  std::vector<PendingMessage>& list = lists[recipient];
  for (PendingMessage& message : requeue) {
    const std::optional<std::int64_t> deadline = pending_deadline(message.queued_at_ns, lifetime_ms);
    // If the minimum was recomputed while these messages were outside the map, it missed them, so
    // each can lower it again.
    if (deadline && (!pending_session_->next_expiry_ns || *deadline < *pending_session_->next_expiry_ns)) {
      pending_session_->next_expiry_ns = deadline;
    }
    list.push_back(std::move(message));
  }
  // Back to the head in their former order, ahead of what was queued meanwhile.
  auto rank = [&flush_order](const PendingMessage& message) {
    // An id that was not part of this flush is not found and gets the rank flush_order.size(),
    // behind every flushed message.
    return std::find(flush_order.begin(), flush_order.end(), message.message_id) - flush_order.begin();
  };
  // Stability keeps the newcomers, which share one rank, in their own order. With A, B, C flushed,
  // B sent, A queued again, D queued meanwhile and C put back, the list A, D, C has ranks 0, 3, 2
  // and becomes A, C, D.
  std::stable_sort(list.begin(), list.end(),
                   [&rank](const PendingMessage& a, const PendingMessage& b) { return rank(a) < rank(b); });
}

// Returns copies of the names, so a caller can flush each peer, which erases map entries, without
// disturbing its own loop.
std::vector<std::string> Velkor::peers_with_pending_messages() const {
  std::vector<std::string> peers;
  for (const auto& entry : pending_session_->by_recipient) peers.push_back(entry.first);
  return peers;
}

// The limit of 64 covers the whole queue, not each recipient. With 150 outlived messages,
// successive passes take 64, 64 and 22.
void Velkor::expire_pending_session_messages(std::int64_t now_unix_nanos) {
  const std::uint64_t lifetime_ms = config_.retry.pending_message_max_lifetime_ms;
  std::vector<PendingMessage> expired;
  auto& lists = pending_session_->by_recipient;
  for (auto entry = lists.begin(); entry != lists.end() && expired.size() < kPendingExpiriesPerPass;) {
    std::vector<PendingMessage>& list = entry->second;
    std::vector<PendingMessage> kept;
    for (PendingMessage& message : list) {
      // Once the limit is reached, the rest of this list is kept even if outlived, in its order.
      if (expired.size() < kPendingExpiriesPerPass && outlived(message, now_unix_nanos, lifetime_ms)) {
        expired.push_back(std::move(message));
      } else {
        kept.push_back(std::move(message));
      }
    }
    list = std::move(kept);
    // Drops an emptied entry, since the queue holds no empty lists, and moves on with a valid
    // iterator either way.
    entry = list.empty() ? lists.erase(entry) : std::next(entry);
  }
  for (const PendingMessage& message : expired) clear_pending_message_record(message.message_id.to_string());
  // Outlived messages left by the limit keep a deadline in the past, so the next maintenance pass
  // finds the expiry due again and continues.
  pending_session_next_expiry();
  for (const PendingMessage& message : expired) {
    emit_or_defer_event(ProtocolEvent::MessageFailed{.message_id = message.message_id.to_string(),
                                                     .reason = std::string(kLifetimeExceededReason),
                                                     .retry_count = 0});
  }
}

// Returns how many messages were failed, zero when the recipient had none; the unblock reset logs
// only for a positive count.
std::size_t Velkor::fail_pending_session_messages(std::string_view recipient, std::string_view reason) {
  std::vector<PendingMessage> failed;
  auto& lists = pending_session_->by_recipient;
  if (auto found = lists.find(recipient); found != lists.end()) {
    // The list is out of the map before the events go out, so the queue no longer shows messages
    // that are being reported failed.
    failed = std::move(found->second);
    lists.erase(found);
  }
  for (const PendingMessage& message : failed) clear_pending_message_record(message.message_id.to_string());
  for (const PendingMessage& message : failed) {
    emit_event(ProtocolEvent::MessageFailed{
        .message_id = message.message_id.to_string(), .reason = std::string(reason), .retry_count = 0});
  }
  pending_session_next_expiry();
  return failed.size();
}

// Scans the whole queue, because after a removal the stored minimum may belong to a message that
// is gone. Messages without a deadline are skipped; if no deadline remains, the result is none and
// maintenance runs no expiry pass.
void Velkor::pending_session_next_expiry() {
  std::optional<std::int64_t> earliest;
  for (const auto& entry : pending_session_->by_recipient) {
    for (const PendingMessage& message : entry.second) {
      const auto deadline = pending_deadline(message.queued_at_ns, config_.retry.pending_message_max_lifetime_ms);
      if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
    }
  }
  pending_session_->next_expiry_ns = earliest;
}

}  // namespace velkor::engine
