// Resending queued messages: the tick's retry pass (bounded per tick and,
// when switched on, by a token budget so a device back from an outage does
// not flood its links) and the single send an outbox flush makes. A message
// that every link reaching its peer refuses as too large fails at once: no
// retry would fare better.
#include <algorithm>
#include <cmath>
#include <utility>

#include "delivery/outbox.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "group_mesh/message_payload.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"
#include "sealed/envelope.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

namespace {

constexpr double kRetryTokensMax = 24.0;
constexpr double kRetryTokensPerSecond = 8.0;

// Unix nanoseconds to the milliseconds events carry.
std::int64_t unix_millis(std::int64_t unix_nanos) { return unix_nanos / 1'000'000; }

// The message's outbox entry: what links took of it last.
const delivery::OutboxEntry* entry_of(const delivery::Outbox& outbox, const core::Message& message) {
  return message.content_type == core::ContentType::FileChunk ? outbox.find_chunk(message.id)
                                                              : outbox.find(message.id);
}

}  // namespace

std::size_t Velkor::retry_pass_limit() {
  if (!config_.retry.budget_enabled) return kRetriesPerTick;
  const platform::time::Instant now = clock_->now_monotonic();
  if (!outbound_.retry_tokens_at) {
    outbound_.retry_tokens = kRetryTokensMax;
    outbound_.retry_tokens_at = now;
    return kRetriesPerTick;
  }
  const double elapsed_secs = static_cast<double>(now.nanos_since(*outbound_.retry_tokens_at)) / 1e9;
  outbound_.retry_tokens = std::min(outbound_.retry_tokens + elapsed_secs * kRetryTokensPerSecond, kRetryTokensMax);
  outbound_.retry_tokens_at = now;
  const std::size_t whole =
      outbound_.retry_tokens > 0.0 ? static_cast<std::size_t>(std::floor(outbound_.retry_tokens)) : 0;
  return std::min(whole, kRetriesPerTick);
}

// The resends of a pass that keep their stored frames go before those
// sealed anew: a new seal moves what the peer may have opened on, and
// ahead of older frames of the same pass it would push them out of the
// peer's window, so that each resend sealed anew would make the next one
// need a new seal too.
std::expected<void, ProtocolError> Velkor::process_retry_queue() {
  const std::size_t limit = retry_pass_limit();
  struct Due {
    reliability::RetryEntry entry;
    bool anew = false;
  };
  std::vector<Due> pass;
  while (pass.size() < limit) {
    std::optional<reliability::RetryEntry> due = retry_queue_->pop_due();
    if (!due) break;
    const bool anew = seals_anew_at_resend(due->message);
    pass.push_back(Due{.entry = std::move(*due), .anew = anew});
  }
  std::ranges::stable_partition(pass, [](const Due& due) { return !due.anew; });
  std::size_t processed = 0;
  std::expected<void, ProtocolError> result;
  for (Due& due : pass) {
    if (!result) {
      // Left for the next pass, as it was: still due.
      (void)retry_queue_->enqueue(due.entry.message, due.entry.attempt, 0);
      continue;
    }
    ++processed;
    result = resend_due_entry(std::move(due.entry.message), due.entry.attempt, due.anew);
  }
  if (processed == 0) return result;
  log::debug(kProtocolLogTarget, "Processed retry queue entries", {log::field("processed", processed)});
  if (config_.retry.budget_enabled) {
    outbound_.retry_tokens = std::max(outbound_.retry_tokens - static_cast<double>(processed), 0.0);
  }
  return result;
}

std::expected<void, ProtocolError> Velkor::resend_due_entry(core::Message message, std::uint32_t attempt,
                                                            bool anew) {
  const std::optional<TransportType> prior = transports_->current();
  enforce_outbox_capacity(message);
  // A pass no link takes backs the message off further; it does not count
  // toward the retry limit.
  const std::uint32_t next_attempt = saturating_add<std::uint32_t>(attempt, 1);
  const auto requeue = [&] {
    const std::optional<std::int64_t> next = retry_queue_->schedule_retry(message, next_attempt);
    if (!next) return;
    emit_event(ProtocolEvent::MessageRetrying{.message_id = message.id.to_string(),
                                              .recipient = message.recipient,
                                              .retry_count = next_attempt,
                                              .next_retry_at = unix_millis(*next)});
  };
  // With the acknowledgement register full the resend stays off the links
  // and backs off as a pass no link took.
  if (auto room = ack_room_for(message); !room) {
    requeue();
    log::debug(kProtocolLogTarget, "Retry held back, will retry later",
               {log::field("message_id", message.id.to_string()), log::field("retry_count", attempt),
                log::field("error", room.error().display())});
    return {};
  }
  const std::optional<TransportType> pinned = pinned_transport_for(message.id);
  auto handed = hand_over_resend(message, pinned, anew);
  if (!handed) return std::unexpected(std::move(handed.error()));
  const std::optional<TransportType> used = handed->link;

  if (handed->taken()) {
    auto registered = register_for_ack(message);
    if (!registered) return std::unexpected(std::move(registered.error()));
    count_taken_resend(message, *used, *registered);
    transports_->router().reset_failure_count(*used);
    log::debug(kProtocolLogTarget, "Retry send succeeded",
               {log::field("message_id", message.id.to_string()), log::field("retry_count", attempt),
                log::field("transport", protocol::transport_text_or_none(used))});
    return {};
  }

  if (too_large_for_every_link(*handed->refusal)) {
    fail_unsendable_message(message.id, handed->refusal->text());
    return {};
  }
  requeue();
  if (const std::optional<TransportType> blamed = pinned ? pinned : prior) {
    transports_->router().record_failure(*blamed);
  }
  log::debug(kProtocolLogTarget, "Retry send failed, will retry later",
             {log::field("message_id", message.id.to_string()), log::field("retry_count", attempt),
              log::field("transport", protocol::transport_text_or_none(used)),
              log::field("error", handed->refusal->display())});
  return {};
}

std::optional<TransportType> Velkor::flush_send(core::Message message, std::uint32_t attempt,
                                                std::optional<TransportType> hint) {
  enforce_outbox_capacity(message);
  const std::optional<TransportType> pinned = pinned_transport_for(message.id);
  const std::optional<TransportType> chosen = pinned ? pinned : hint;
  if (auto room = ack_room_for(message); !room) {
    (void)retry_queue_->schedule_retry(message, attempt);
    log::debug(kProtocolLogTarget, "Flush send held back, re-enqueued",
               {log::field("message_id", message.id.to_string()), log::field("error", room.error().display())});
    return std::nullopt;
  }
  auto handed = hand_over_resend(message, chosen);
  if (handed && !handed->taken() && too_large_for_every_link(*handed->refusal)) {
    fail_unsendable_message(message.id, handed->refusal->text());
    return std::nullopt;
  }
  if (!handed || !handed->taken()) {
    (void)retry_queue_->schedule_retry(message, attempt);
    const ProtocolError& error = handed ? *handed->refusal : handed.error();
    log::debug(kProtocolLogTarget, "Flush send failed, re-enqueued",
               {log::field("message_id", message.id.to_string()), log::field("error", error.display())});
    return std::nullopt;
  }
  const TransportType used = *handed->link;
  auto registered = register_for_ack(message);
  if (!registered) {
    log::warn(kProtocolLogTarget, "ACK registration failed during flush",
              {log::field("message_id", message.id.to_string()), log::field("error", registered.error().display())});
  }
  count_taken_resend(message, used, registered.value_or(false));
  log::debug(kProtocolLogTarget, "Flush send succeeded", {log::field("message_id", message.id.to_string())});
  return used;
}

std::uint32_t Velkor::transmissions_taken(const core::Message& message) const {
  const delivery::OutboxEntry* entry = entry_of(*outbox_, message);
  return entry == nullptr ? 0 : entry->attempt_count;
}

// Only transmissions a link took count toward the retry limit: a message
// that waited out an outage gets its whole retry schedule once a link
// takes it, and a peer seen again and again cannot restart the count.
void Velkor::count_taken_resend(const core::Message& message, TransportType used, bool new_wait) {
  const std::uint32_t taken = saturating_add<std::uint32_t>(transmissions_taken(message), 1);
  // A wait already reported overdue would never be reported again: the
  // resend restarts its clock.
  if (!new_wait) ack_manager_->record_retry(message.id);
  count_ack_resends(message.id, taken - 1);
  outbox_upsert(message, used, taken);
}

void Velkor::count_ack_resends(const platform::codec::Uuid& message_id, std::uint32_t resends) {
  ack_manager_->set_attempt(message_id, resends);
  if (resends < config_.retry.max_retries) return;
  // Every earlier answer had its time-out and the back-off before the next
  // resend to arrive; the last gets as long, so that a slow acknowledgement
  // is not preceded by a verdict of failure.
  ack_manager_->set_timeout(message_id, saturating_add(ack_manager_->default_timeout_ms(),
                                                       reliability::retry_delay_ms(config_.retry, resends)));
}

namespace {

// Transmissions links take of one seal before a resend seals anew: half of
// the retry schedule's, so that what each of them delivers of a long frame
// adds up at the receiver over as many, while a peer that spent the key of
// a frame without keeping what it carried (its storage failed) could never
// open those bytes again and still gets a fresh seal within the schedule.
std::uint32_t transmissions_per_seal(const protocol::RetryConfig& retry) { return retry.max_retries / 2 + 1; }

// Whether links took these very bytes that often without an answer.
bool taken_unanswered(const delivery::Outbox& outbox, const core::Message& message, std::uint32_t per_seal) {
  const delivery::OutboxEntry* entry = entry_of(outbox, message);
  return entry != nullptr && entry->last_transport && entry->attempt_count % per_seal == 0 &&
         entry->message.content == message.content && entry->message.binary_content == message.binary_content;
}

}  // namespace

// A sealed payload opens only under the session epoch it was made in and
// while the peer's out-of-order window still holds its key, and only once
// there. Sealing again spends a key, so a stored frame that still opens
// goes out unchanged but once per half of the retry schedule, and one that
// no link would take now is left as it is. A text seals again from its kept plaintext, a
// file chunk from its transfer; without those, or when sealing fails, the
// stored ciphertext goes out. A group's copy follows its group's rule. A
// file chunk whose recipient acknowledged other chunks of the file since it
// went out keeps its seal: that recipient opens what it gets, so the chunk
// lacks frames, and a new seal would start its frames over.
bool Velkor::seals_anew_at_resend(const core::Message& message) {
  if (!sessions_->confirmed_sessions.contains(message.recipient)) return false;
  const bool unanswered = taken_unanswered(*outbox_, message, transmissions_per_seal(config_.retry)) &&
                          !chunk_transfer_answered_since_sent(message.id);
  return unanswered || needs_new_seal(message);
}

void Velkor::reseal_for_resend(core::Message& message, std::optional<TransportType> link, std::optional<bool> anew) {
  if (message.content.starts_with(group_mesh::kGroupMessagePrefix) &&
      reseal_group_copy(message, link, taken_unanswered(*outbox_, message, transmissions_per_seal(config_.retry)))) {
    return;
  }
  if (!(anew ? *anew : seals_anew_at_resend(message))) return;
  if (!link_takes_frames_for(message.recipient, link)) return;
  if (message.content_type == core::ContentType::FileChunk) {
    reseal_media_chunk(message);
    return;
  }
  const delivery::OutboxEntry* entry = outbox_->find(message.id);
  if (entry == nullptr || !entry->resend) return;
  const delivery::ResendRecord& source = *entry->resend;
  auto decision = choose_payload_path(PayloadRequest{.recipient = message.recipient,
                                                     .content = source.plaintext,
                                                     .priority = source.priority,
                                                     .reply_to = source.reply_to,
                                                     .forwarded_from = source.forwarded_from,
                                                     .content_type = source.content_type,
                                                     .media_metadata = source.media_metadata,
                                                     .extras = source.extras,
                                                     .app_id = message.app_id,
                                                     .message_id = message.id,
                                                     .queued_at_ns = std::nullopt,
                                                     .send_label = "resend_reseal"});
  if (!decision) {
    log::debug(kProtocolLogTarget, "Reseal for resend failed, sending the stored ciphertext",
               {log::field("message_id", message.id.to_string()), log::field("error", decision.error().display())});
    return;
  }
  if (decision->kind != PayloadDecision::Kind::Send || decision->payload == message.content) return;
  message.content = std::move(decision->payload);
}

// A new seal may come out too long for the links where the first one was
// not: in a longer form (this device forgot that the peer takes the compact
// ones), or for frames that shrank since. Bytes the links refuse as too
// large give way at once to those its outbox entry keeps, which a link took
// before, while the peer can still open them; bytes it can no longer open
// never go again (a peer that gives up on them might acknowledge them
// unread), and the refusal for the size stands. A new seal refused for
// another reason waits as it is: sealing again at each pass while the
// links refuse would spend a key each time.
std::expected<HandedOver, ProtocolError> Velkor::hand_over_resend(core::Message& message,
                                                                  std::optional<TransportType> link,
                                                                  std::optional<bool> anew) {
  reseal_for_resend(message, link, anew);
  auto handed = hand_over(message, HandOver{.link = link});
  if (!handed || handed->taken() || !too_large_for_every_link(*handed->refusal)) return handed;
  const delivery::OutboxEntry* entry = entry_of(*outbox_, message);
  if (entry == nullptr ||
      (entry->message.content == message.content && entry->message.binary_content == message.binary_content) ||
      !opens_at_peer(entry->message)) {
    return handed;
  }
  log::debug(kProtocolLogTarget, "A resend is too large for the links, sending the bytes they took before",
             {log::field("message_id", message.id.to_string()), log::field("error", handed->refusal->display())});
  // The whole frame as the links took it: a group copy sealed anew was
  // signed anew too, and the old seal goes with its own signature.
  message = entry->message;
  return hand_over(message, HandOver{.link = link});
}

}  // namespace velkor::engine
