// What a host link's report of an undelivered frame means: a relay that
// took a direct message over, an unreachable recipient (the message is
// parked for a later try), a lost connection request or Welcome, or
// nothing.
#include <algorithm>

#include "delivery/outbox.h"
#include "delivery/send_events.h"
#include "delivery/send_failure_reasons.h"
#include "delivery/sent_connection_requests.h"
#include "delivery/transport_outcomes.h"
#include "engine/velkor.h"
#include "protocol/log_targets.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"
#include "protocol/log_targets.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::TransportType;

namespace {

constexpr std::string_view kRecipientUnreachable = "recipient_unreachable";
// How much of a host's reason text goes into the log, in characters.
constexpr std::size_t kLoggedReasonChars = 256;

// 15, 30, 60, 120, 240, 480, then 600 s for the n-th park (n ≥ 1).
std::uint64_t parking_interval_secs(std::uint32_t parks) {
  const std::uint32_t doublings = std::min<std::uint32_t>(parks - 1, 6);
  return std::min<std::uint64_t>(std::uint64_t{15} << doublings, 600);
}

}  // namespace

std::expected<void, ProtocolError> Velkor::handle_send_failure_any_transport(std::string_view message_id,
                                                                             std::optional<std::string_view> reason) {
  return handle_host_send_failure(message_id, reason, std::nullopt);
}

std::expected<void, ProtocolError> Velkor::handle_host_send_failure(std::string_view message_id,
                                                                    std::optional<std::string_view> reason,
                                                                    std::optional<TransportType> transport) {
  std::optional<std::string_view> code;
  if (reason) {
    log::debug(kProtocolLogTarget, "Platform reported a send failure",
               {log::field("message_id", message_id),
                log::field("transport_error", platform::text::first_chars(*reason, kLoggedReasonChars))});
    code = delivery::canonical_reason_code(*reason);
  }
  if (code == "relay_pushed" || code == "relay_pushed_stored") {
    handle_relay_pushed_report(message_id, transport, code == "relay_pushed_stored");
    return {};
  }
  // A relay keeps the message for the recipient: unreachable, but nothing
  // to retry.
  const bool relay_stored = code == "relay_stored";
  if (relay_stored) code = kRecipientUnreachable;
  const bool unreachable = code == kRecipientUnreachable;

  // A request's record is given up when it is past its lifetime whatever
  // the report, or when the recipient cannot be reached.
  if (const delivery::SentConnectionRequest* request = sent_connection_requests_->find(message_id);
      request != nullptr &&
      (unreachable || delivery::SentConnectionRequests::expired(*request, clock_->now_monotonic()))) {
    if (std::optional<std::string> recipient = sent_connection_requests_->take(message_id, clock_->now_monotonic())) {
      report_undeliverable_connection_request(std::move(*recipient), std::string(message_id), kRecipientUnreachable,
                                              "Connection request undeliverable: recipient unreachable");
      return {};
    }
  }

  if (auto welcome = handle_welcome_send_report(message_id, code, relay_stored, transport)) return std::move(*welcome);

  if (!unreachable) return {};
  const auto id = platform::codec::Uuid::parse(message_id);
  if (!id) return {};
  handle_unreachable_report(*id, transport, relay_stored);
  return {};
}

void Velkor::fail_unsendable_message(const platform::codec::Uuid& message_id, std::string_view reason) {
  const std::optional<delivery::OutboxEntry> retired = retire_outbound_message(message_id, reason);
  // A relayed frame has no outbox entry here; its sender retries it.
  if (!retired) return;
  log::warn(kProtocolLogTarget, "Message failed: the link cannot carry it",
            {log::field("message_id", message_id.to_string()), log::field("error", reason)});
  emit_event(ProtocolEvent::MessageFailed{
      .message_id = message_id.to_string(), .reason = std::string(reason), .retry_count = retired->attempt_count});
}

void Velkor::handle_unreachable_report(const platform::codec::Uuid& message_id,
                                       std::optional<TransportType> transport, bool relay_stored) {
  const delivery::OutboxEntry* entry = outbox_->find(message_id);
  const bool chunk = entry == nullptr;
  if (chunk) entry = outbox_->find_chunk(message_id);
  const std::string id_text = message_id.to_string();
  if (entry == nullptr) {
    if (handle_probe_send_failure(message_id, transport)) return;
    log::debug(kProtocolLogTarget, "Unreachable verdict for message without outbox entry, dropping",
               {log::field("message_id", id_text)});
    return;
  }
  const core::Message message = entry->message;
  const std::uint32_t attempts = entry->attempt_count;
  const bool relay_pushed = !chunk && entry->relay_pushed;

  if (transport) transport_outcomes_->record(message.recipient, *transport, false, false, clock_->now_monotonic());
  const std::optional<std::string> file_id = chunk ? media_file_of_chunk_message(message_id) : std::nullopt;
  schedule_peer_backoff(message.recipient);

  if (relay_pushed) {
    log::debug(kProtocolLogTarget, "Recipient unreachable for a relay-pushed DM: re-parking without notifying the app",
               {log::field("message_id", id_text)});
  } else {
    log::warn(kProtocolLogTarget, "Recipient unreachable for in-flight message (non-terminal)",
              {log::field("message_id", id_text), log::field("file_id", file_id.value_or("none")),
               log::field("parked", chunk ? "false" : "true")});
    emit_event(delivery::event_message_undeliverable(message_id, message.recipient, kRecipientUnreachable, file_id));
  }

  if (chunk) {
    // The chunk stays in its outbox as it is; neighbours may still carry it.
    if (const std::uint32_t handed = hand_to_neighbors(message); handed > 0) {
      log::debug(kProtocolLogTarget, "Relay cannot reach this chunk's recipient; handed it to neighbors",
                 {log::field("message_id", id_text), log::field("recipient", message.recipient),
                  log::field("handed_to_mesh", handed)});
    }
    return;
  }
  park_unreachable_dm(message_id, message.recipient, attempts, relay_stored);
}

void Velkor::handle_relay_pushed_report(std::string_view message_id, std::optional<TransportType> transport,
                                        bool stored) {
  const auto id = platform::codec::Uuid::parse(message_id);
  if (!id) return;
  // Only an ordinary direct message is parked; a connection request's or
  // a Welcome's frame, or one without an entry, may be a probe.
  const delivery::OutboxEntry* entry =
      sent_connection_requests_->find(message_id) != nullptr ? nullptr : outbox_->find(*id);
  if (entry == nullptr) {
    handle_probe_send_failure(*id, transport);
    return;
  }
  const std::string recipient = entry->message.recipient;
  const std::uint32_t attempts = entry->attempt_count;
  outbox_->mark_relay_pushed(*id);

  if (transport) transport_outcomes_->record(recipient, *transport, false, false, clock_->now_monotonic());
  schedule_peer_backoff(recipient);
  log::debug(kProtocolLogTarget, "Relay pushed the DM to a recipient who is not connected; parking it",
             {log::field("message_id", id->to_string()), log::field("stored", stored ? "true" : "false")});
  park_unreachable_dm(*id, recipient, attempts, stored);
}

void Velkor::park_unreachable_dm(const platform::codec::Uuid& message_id, std::string_view recipient,
                                 std::uint32_t attempts, bool stored) {
  const std::string id_text = message_id.to_string();
  ack_manager_->acknowledge(message_id);
  retry_queue_->remove(id_text);

  std::uint32_t& count = outbound_.parked_peers.try_emplace(std::string(recipient), 0).first->second;
  count = saturating_add<std::uint32_t>(count, 1);
  const std::uint32_t parks = count;
  const std::uint64_t retry_in_secs = parking_interval_secs(parks);

  std::uint32_t handed = 0;
  if (const delivery::OutboxEntry* entry = outbox_->find(message_id)) {
    const core::Message message = entry->message;
    handed = hand_to_neighbors(message);
    // A relay holds a stored message for the recipient; under the retry
    // budget only the first park of a recipient is retried on its own.
    const bool budget_holds_retry = parks >= 2 && config_.retry.budget_enabled;
    if (!stored && !budget_holds_retry) retry_queue_->enqueue(message, attempts, retry_in_secs * 1000);
  }
  log::debug(kProtocolLogTarget, "Parked unreachable DM",
             {log::field("message_id", id_text), log::field("recipient", recipient),
              log::field("retry_in_secs", retry_in_secs), log::field("parks", parks),
              log::field("handed_to_mesh", handed), log::field("stored", stored ? "true" : "false")});
}

void Velkor::prune_parked_peers() {
  if (outbound_.parked_peers.empty()) return;
  const std::set<std::string, std::less<>> waiting = outbox_->recipients();
  std::erase_if(outbound_.parked_peers, [&](const auto& parked) { return !waiting.contains(parked.first); });
}

bool Velkor::is_parked_recipient(std::string_view peer_id) const { return outbound_.parked_peers.contains(peer_id); }

}  // namespace velkor::engine
