// Settlement of delivery acknowledgements: once the acknowledgement proves
// its sender made it, the acknowledged message leaves the acknowledgement
// waits, the retry queue and the outbox, the link it used is credited, and
// the host hears "protocol.message.delivered".
#include <algorithm>
#include <limits>

#include "delivery/outbox.h"
#include "delivery/sent_connection_requests.h"
#include "engine/inbound/ack_metadata.h"
#include "engine/inbound/receive_events.h"
#include "engine/velkor.h"
#include "protocol/log_targets.h"
#include "platform/log/log.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;
using platform::codec::Uuid;
using protocol::TransportType;

namespace {

// Whole milliseconds from a Unix-nanosecond instant to now; 0 when negative.
std::uint64_t millis_since(std::int64_t then_ns, std::int64_t now_ns) {
  if (now_ns <= then_ns) return 0;
  return static_cast<std::uint64_t>(now_ns - then_ns) / 1'000'000;
}

}  // namespace

void Velkor::settle_acknowledgement(const core::Message& ack) {
  const std::optional<AckFacts> facts = read_ack_facts(ack);
  if (!facts) return;
  const Uuid& id = facts->acknowledged_id;

  // An acknowledgement counts only from the message's recipient, and only
  // when it proves it made it: anyone in range reads ids and names.
  const delivery::OutboxEntry* entry = outbox_->find(id);
  if (!entry) entry = outbox_->find_chunk(id);
  if (entry && entry->message.recipient != ack.sender) {
    log::debug(kSendLogTarget, "Ignoring an acknowledgement from someone this message was not sent to",
               {log::field("message_id", id.to_string()), log::field("claimed_sender", ack.sender)});
    return;
  }
  std::string proof_error;
  switch (check_acknowledgement_proof(ack, proof_error)) {
    case AckProofCheck::NotNeeded:
    case AckProofCheck::Proven:
      break;
    case AckProofCheck::Missing:
      log::debug(kSendLogTarget, "Ignoring an acknowledgement without a proof of receipt",
                 {log::field("message_id", id.to_string()), log::field("claimed_sender", ack.sender)});
      return;
    case AckProofCheck::Invalid:
      log::warn(kSendLogTarget, "Ignoring an acknowledgement whose proof of receipt does not hold",
                {log::field("message_id", id.to_string()), log::field("claimed_sender", ack.sender),
                 log::field("error", proof_error)});
      return;
  }
  note_key_package_acknowledged(ack.sender, id);
  sent_connection_requests_->remove(id.to_string());

  const std::int64_t now_ns = clock_->now_unix_nanos();
  if (const std::optional<reliability::PendingAck> pending = ack_manager_->acknowledge(id)) {
    const std::uint64_t latency_ms = clock_->now_monotonic().millis_since(pending->sent_at);
    if (auto state = lock_shared_state()) {
      (*state)->deliver_event(build_message_delivered_event(id, latency_ms, facts->hop_count, facts->link));
    } else {
      log::error(kSendLogTarget, "Failed to lock shared state for ACK event, skipping event emission");
    }
    transports_->router().reset_failure_count(facts->link);
    transports_->record_delivery_success(
        facts->link, static_cast<std::uint32_t>(std::min<std::uint64_t>(latency_ms, std::numeric_limits<std::uint32_t>::max())),
        facts->hop_count);
    settle_media_chunk_acknowledgement(id);
    retry_queue_->remove(id.to_string());
    const std::optional<delivery::OutboxEntry> cleared = clear_outbox_record(id);
    if (cleared && is_parked_recipient(cleared->message.recipient)) {
      std::optional<TransportType> preferred = cleared->last_transport;
      if (preferred && !transports_->available_transports().contains(*preferred)) preferred.reset();
      flush_outbox_for_peer(cleared->message.recipient, preferred);
    }
    return;
  }

  // Not awaited any more: a parked message, or one deferred after every
  // link refused it and carried by a neighbour. Either was delivered after
  // all and must not go on retrying until its lifetime ends.
  const delivery::OutboxEntry* held = outbox_entry_for(id);
  if (!held) return;
  const std::string recipient = held->message.recipient;
  const bool parked = is_parked_recipient(recipient);
  const std::uint64_t latency_ms = millis_since(held->last_sent_at, now_ns);
  log::debug(kSendLogTarget,
             parked ? "Parked DM was delivered after all; settling from its acknowledgement"
                    : "Unawaited message was delivered after all; settling from its acknowledgement",
             {log::field("message_id", id.to_string()), log::field("recipient", recipient),
              log::field("latency_ms", latency_ms)});
  // A deferred chunk delivered after all still frees its window slot.
  settle_media_chunk_acknowledgement(id);
  retry_queue_->remove(id.to_string());
  std::optional<TransportType> kept_link;
  if (const std::optional<delivery::OutboxEntry> cleared = clear_outbox_record(id)) {
    kept_link = cleared->last_transport;
    if (kept_link && !transports_->available_transports().contains(*kept_link)) kept_link.reset();
  }
  if (auto state = lock_shared_state()) {
    (*state)->deliver_event(build_message_delivered_event(id, latency_ms, facts->hop_count, facts->link));
  } else {
    log::error(kSendLogTarget, "Failed to lock shared state for parked-ACK event, skipping event emission");
  }
  if (parked) flush_outbox_for_peer(recipient, kept_link);
}

}  // namespace velkor::engine
