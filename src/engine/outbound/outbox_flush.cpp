// Offering the outbox again: to every recipient when the engine starts or
// a long-range link comes up, and to one peer when it is rediscovered.
// Messages go out in the order they were sent, at most 20 per flush; the
// rest wait in the retry queue for the next ticks, in the same order.
#include <algorithm>
#include <set>

#include "delivery/outbox.h"
#include "delivery/unrouted_acks.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;
using platform::codec::Uuid;
using protocol::TransportType;

namespace {

constexpr std::size_t kFlushSendsPerCall = 20;
constexpr std::uint64_t kUnroutedAckMaxAgeSecs = 600;
constexpr std::int64_t kPacedResendAgeNanos = 300'000'000'000;

struct FlushItem {
  core::Message message;
  std::uint32_t attempt = 0;  // the back-off attempt it is queued again with
};

// Entries of one outbox map not awaiting an acknowledgement.
void collect_unawaited(const std::map<Uuid, delivery::OutboxEntry>& entries,
                       const reliability::AckManager& acks, std::string_view recipient,
                       std::vector<FlushItem>& into) {
  for (const auto& [id, entry] : entries) {
    if (entry.message.recipient != recipient || acks.is_pending(id)) continue;
    into.push_back({.message = entry.message, .attempt = entry.attempt_count});
  }
}

void sort_by_send_order(std::vector<FlushItem>& items) {
  std::ranges::sort(items, delivery::sent_before, &FlushItem::message);
}

// Past the flush's 20 a message goes out in turn with the next ticks'
// retry passes instead of at its own back-off: one that waited longer has
// the longer back-off, so later ones would overtake it, and a group's
// receivers decrypt only so far out of order.
void queue_in_turn(reliability::RetryQueue& queue, const FlushItem& item) {
  queue.remove(item.message.id.to_string());
  (void)queue.enqueue_in_turn(item.message, item.attempt);
}

// Links that reach a parked recipient through a relay, which keeps the message.
bool relay_link(std::optional<TransportType> used) {
  return used == TransportType::Internet || used == TransportType::Reticulum;
}

}  // namespace

void Velkor::release_parked_messages(std::string_view peer_id) {
  if (!is_parked_recipient(peer_id)) return;
  std::vector<Uuid> ids;
  for (const auto& [id, entry] : outbox_->entries()) {
    if (entry.message.recipient == peer_id) ids.push_back(id);
  }
  for (const Uuid& id : ids) {
    if (outbox_entry_for(id) == nullptr) continue;
    (void)ack_manager_->acknowledge(id);
    retry_queue_->remove(id.to_string());
  }
}

std::expected<bool, ProtocolError> Velkor::wait_in_turn(const core::Message& message) {
  if (!message.requires_ack || !retry_queue_->holds_in_turn_for(message.recipient)) return false;
  // Stored before the send counts as done, as a message that goes out now.
  if (auto recorded = store_outbox_record_before_send(message, false); !recorded) {
    (void)take_resend_record(message, false);
    return std::unexpected(std::move(recorded.error()));
  }
  enforce_outbox_capacity(message);
  (void)retry_queue_->enqueue_in_turn(message, 0);
  log::debug(kProtocolLogTarget, "Message queued behind its recipient's waiting messages",
             {log::field("message_id", message.id.to_string()), log::field("recipient", message.recipient)});
  return true;
}

// Back-offs grow to minutes, so a peer met only in short windows is rarely
// in reach when a resend comes due. A peer the links still report in
// range keeps the back-off: only a return sends these early.
void Velkor::release_overdue_messages(std::string_view peer_id) {
  std::vector<Uuid> ids;
  for (const auto& [id, entry] : outbox_->entries()) {
    if (entry.message.recipient == peer_id && ack_manager_->is_overdue(id) && outbox_entry_for(id) != nullptr) {
      ids.push_back(id);
    }
  }
  for (const auto& [id, entry] : outbox_->chunk_entries()) {
    if (entry.message.recipient == peer_id && ack_manager_->is_overdue(id)) ids.push_back(id);
  }
  for (const Uuid& id : ids) {
    (void)ack_manager_->acknowledge(id);
    retry_queue_->remove(id.to_string());
  }
}

void Velkor::flush_outbox_for_peer(std::string_view peer_id, std::optional<TransportType> preferred) {
  release_parked_messages(peer_id);
  std::optional<std::uint32_t> parks;
  if (const auto parked = outbound_.parked_peers.find(peer_id); parked != outbound_.parked_peers.end()) {
    parks = parked->second;
    outbound_.parked_peers.erase(parked);
  }
  std::vector<FlushItem> items;
  collect_unawaited(outbox_->entries(), *ack_manager_, peer_id, items);
  collect_unawaited(outbox_->chunk_entries(), *ack_manager_, peer_id, items);
  if (items.empty()) return;
  sort_by_send_order(items);
  log::debug(kProtocolLogTarget, "Flushing outbox for discovered peer",
             {log::field("peer_id", peer_id), log::field("count", std::min(items.size(), kFlushSendsPerCall))});

  bool sent_live = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    FlushItem& item = items[i];
    if (i >= kFlushSendsPerCall) {
      queue_in_turn(*retry_queue_, item);
      continue;
    }
    const bool live = outbox_entry_for(item.message.id) != nullptr;
    retry_queue_->remove(item.message.id.to_string());
    if (flush_send(item.message, item.attempt, preferred) && live) sent_live = true;
  }
  const bool any_live = std::any_of(items.begin(), items.end(),
                                    [&](const FlushItem& item) { return outbox_entry_for(item.message.id) != nullptr; });
  if (parks && !sent_live && any_live) outbound_.parked_peers.emplace(std::string(peer_id), *parks);
}

void Velkor::flush_outbox() {
  // Acknowledgements that found no way back are routed again, or held with
  // their first queueing instant.
  const platform::time::Instant now = clock_->now_monotonic();
  for (delivery::UnroutedAck& held : unrouted_acks_->take_all()) {
    if (now.nanos_since(held.queued_at) > kUnroutedAckMaxAgeSecs * 1'000'000'000) continue;
    if (is_user_blocked(held.frame.recipient)) continue;
    if (route_acknowledgement(held.frame, held.inbound)) continue;
    queue_unrouted_ack(std::move(held.frame), held.inbound, held.queued_at);
  }

  std::vector<std::string> parked_ids;
  for (const auto& parked : outbound_.parked_peers) parked_ids.push_back(parked.first);
  for (const std::string& peer : parked_ids) release_parked_messages(peer);
  const std::map<std::string, std::uint32_t, std::less<>> released = std::exchange(outbound_.parked_peers, {});

  std::vector<FlushItem> items;
  std::set<std::string, std::less<>> drained;
  for (reliability::RetryEntry& entry : retry_queue_->drain_all()) {
    drained.insert(entry.message.id.to_string());
    items.push_back({.message = std::move(entry.message), .attempt = entry.attempt});
  }
  for (const auto* entries : {&outbox_->entries(), &outbox_->chunk_entries()}) {
    for (const auto& [id, entry] : *entries) {
      if (drained.contains(id.to_string()) || ack_manager_->is_pending(id)) continue;
      items.push_back({.message = entry.message, .attempt = entry.attempt_count});
    }
  }
  // Paced: what first went out five minutes or more ago is left to its
  // acknowledgement or its lifetime instead of being sent in a burst.
  if (config_.retry.budget_enabled) {
    const std::int64_t now_ns = clock_->now_unix_nanos();
    std::erase_if(items, [&](const FlushItem& item) {
      const delivery::OutboxEntry* entry = outbox_->find(item.message.id);
      if (entry == nullptr) entry = outbox_->find_chunk(item.message.id);
      return entry != nullptr && now_ns - entry->first_sent_at >= kPacedResendAgeNanos;
    });
  }
  if (items.empty()) return;
  sort_by_send_order(items);
  log::debug(kProtocolLogTarget, "Flushing all outbox messages",
             {log::field("count", std::min(items.size(), kFlushSendsPerCall)), log::field("total", items.size())});

  std::set<std::string, std::less<>> still_parked;
  std::set<std::string, std::less<>> relayed;
  for (std::size_t i = 0; i < items.size(); ++i) {
    FlushItem& item = items[i];
    const std::string recipient = item.message.recipient;
    const bool parked_live = released.contains(recipient) && outbox_entry_for(item.message.id) != nullptr;
    if (i >= kFlushSendsPerCall) {
      if (parked_live) still_parked.insert(recipient);
      queue_in_turn(*retry_queue_, item);
      continue;
    }
    const std::optional<TransportType> used = flush_send(std::move(item.message), item.attempt, std::nullopt);
    if (!parked_live) continue;
    if (relay_link(used)) {
      relayed.insert(recipient);
    } else {
      still_parked.insert(recipient);
    }
  }
  for (const auto& [peer, parks] : released) {
    if (still_parked.contains(peer) && !relayed.contains(peer)) outbound_.parked_peers.emplace(peer, parks);
  }
}

}  // namespace velkor::engine
