// Parking a message in the pending-session queue: the record (written
// first; the message is refused when it cannot be) and the four capacity
// limits (the oldest give way, each reported failed). A Welcome given up
// does not refuse it: the Welcome goes out again once the peer is heard
// from, and the message waits for that session within its lifetime.
#include <algorithm>
#include <limits>

#include "engine/pending_session/pending_session_queue.h"
#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
using platform::codec::Uuid;
using protocol::PendingMessage;

namespace {

// Adds a message to the pending-session queue and makes room for it. The record is stored first,
// then the recipient's own list is trimmed by count and bytes, then the whole queue by count and
// bytes, and only then is the message appended. Evicted messages are collected along the way and
// reported once the queue is complete again. The helpers that pop the oldest message and remove by
// index keep the rule that no recipient has an empty list, on which the eviction loops depend.
constexpr std::string_view kCapacityExceededReason = "Pending session queue capacity exceeded";

std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  // Comparing with the maximum minus b detects the overflow without performing it; a sum that
  // would wrap to a small number, and so pass a byte limit, stays at the maximum instead.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t bytes_of(const std::vector<PendingMessage>& list) {
  std::uint64_t sum = 0;
  for (const PendingMessage& m : list) sum = saturating_sum(sum, m.size_bytes);
  return sum;
}

}  // namespace

// Counted from the lists on each call, so no separate counter has to be kept in step with
// insertions and removals.
std::size_t PendingSessionQueue::total_count() const {
  std::size_t count = 0;
  for (const auto& entry : by_recipient) count += entry.second.size();
  return count;
}

std::optional<std::int64_t> pending_deadline(std::int64_t queued_at_ns, std::uint64_t lifetime_ms) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // Tested before the cast below, which would turn a larger value negative and put the deadline in
  // the past.
  if (lifetime_ms > static_cast<std::uint64_t>(kMax)) return std::nullopt;
  std::int64_t lifetime_ns = 0;
  std::int64_t deadline = 0;
  // The product in nanoseconds overflows long before the lifetime leaves the signed range:
  // 9,223,372,036,854 ms still fits, one more does not. The sum with the queue time is checked
  // separately, and either overflow means no deadline.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(lifetime_ms), std::int64_t{1'000'000}, &lifetime_ns) ||
      __builtin_add_overflow(queued_at_ns, lifetime_ns, &deadline)) {
    return std::nullopt;
  }
  return deadline;
}

// Returns the id under which the message waits, or an error with the queue unchanged if the record
// could not be stored. A flush passes the existing id and queue time, so a message queued again
// keeps its identity and age; otherwise a new id and the current time are used.
std::expected<Uuid, ProtocolError> Velkor::queue_pending_message(const PayloadRequest& request) {
  const std::string& recipient = request.recipient;
  const Uuid id = request.message_id ? *request.message_id : Uuid::v4(message_ids_random());
  const std::string id_text = id.to_string();
  log::debug(kProtocolLogTarget, "Message queued pending session establishment",
             {log::field("recipient", recipient), log::field("message_id", id_text)});

  PendingMessage message{.content = request.content,
                         .priority = request.priority,
                         .message_id = id,
                         .reply_to_msg = request.reply_to,
                         .forwarded_from = request.forwarded_from,
                         .content_type = request.content_type,
                         .media_metadata = request.media_metadata,
                         .rich = request.extras,
                         .app_id = request.app_id,
                         .queued_at_ns = request.queued_at_ns.value_or(clock_->now_unix_nanos()),
                         .size_bytes = 0};
  // size_bytes starts at zero and the byte limits below read it, so it has to be computed before
  // them.
  message.compute_size();
  // Stored before anything changes: a message told queued outlasts a restart.
  if (auto persisted = persist_pending_message(recipient, message); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }

  auto& lists = pending_session_->by_recipient;
  std::vector<PendingMessage> evicted;
  if (auto own = lists.find(recipient); own != lists.end()) {
    std::vector<PendingMessage>& list = own->second;
    // Leaves room for the new message: a list of 64 drops 1. A flush puts messages back without
    // checking the cap, so a list can be longer; 66 drops 3, leaving 63 plus the new one.
    std::size_t drop = list.size() >= kPendingPerRecipientCap ? list.size() - kPendingPerRecipientCap + 1 : 0;
    std::uint64_t sum = 0;
    for (std::size_t i = drop; i < list.size(); ++i) sum = saturating_sum(sum, list[i].size_bytes);
    // Continues from the front until the new message fits. With 2,000,000 bytes left and 200,000
    // arriving, dropping a 150,000-byte message gives 2,050,000, within 2,097,152. The loop also
    // ends when the list is used up, so size alone does not refuse a message.
    while (drop < list.size() && saturating_sum(sum, message.size_bytes) > kPendingPerRecipientBytes) {
      sum -= std::min(sum, list[drop].size_bytes);
      ++drop;
    }
    std::move(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop), std::back_inserter(evicted));
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
    // An entry left empty would keep lists non-empty with nothing to pop, and the total-bytes loop
    // below would then dereference an empty optional.
    if (list.empty()) lists.erase(own);
  }
  // A count at or above the cap implies at least one message, so the pop has a value. The victim
  // may belong to any recipient.
  while (pending_session_->total_count() >= kPendingTotalCap) {
    evicted.push_back(std::move(pop_oldest_pending_message()->second));
  }
  std::uint64_t total = 0;
  for (const auto& entry : lists) total = saturating_sum(total, bytes_of(entry.second));
  while (!lists.empty() && saturating_sum(total, message.size_bytes) > kPendingTotalBytes) {
    PendingMessage oldest = std::move(pop_oldest_pending_message()->second);
    total -= std::min(total, oldest.size_bytes);
    evicted.push_back(std::move(oldest));
  }

  // Computed before the message is moved into the list.
  const std::optional<std::int64_t> deadline =
      pending_deadline(message.queued_at_ns, config_.retry.pending_message_max_lifetime_ms);
  // Looked up only now, because the evictions above may have erased this recipient's entry and a
  // reference taken earlier would dangle.
  std::vector<PendingMessage>& list = lists[recipient];
  list.push_back(std::move(message));
  if (deadline && (!pending_session_->next_expiry_ns || *deadline < *pending_session_->next_expiry_ns)) {
    pending_session_->next_expiry_ns = deadline;
  }

  // Reported after the new message is in place, so the queue is complete when the events go out.
  for (const PendingMessage& gone : evicted) {
    const std::string gone_id = gone.message_id.to_string();
    clear_pending_message_record(gone_id);
    emit_event(ProtocolEvent::MessageFailed{
        .message_id = gone_id, .reason = std::string(kCapacityExceededReason), .retry_count = 0});
  }
  log::debug(kProtocolLogTarget, "Queued message pending session establishment",
             {log::field("recipient", recipient), log::field("message_id", id_text)});
  send_confirmation_probes(request.send_label);
  return id;
}

// Finds the first message by pending_message_restore_order across all recipients with a linear
// scan, and returns it with its recipient, or none for an empty queue. Records, events and
// next_expiry_ns are left to the caller.
std::optional<std::pair<std::string, PendingMessage>> Velkor::pop_oldest_pending_message() {
  const std::string* oldest_recipient = nullptr;
  std::size_t oldest_index = 0;
  const PendingMessage* oldest = nullptr;
  for (const auto& [recipient, list] : pending_session_->by_recipient) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (oldest == nullptr || protocol::pending_message_restore_order(list[i], *oldest)) {
        oldest = &list[i];
        oldest_recipient = &recipient;
        oldest_index = i;
      }
    }
  }
  if (oldest == nullptr) return std::nullopt;
  // Copied because the pointer refers to a map key, which the removal destroys when this was the
  // recipient's last message.
  std::string recipient = *oldest_recipient;
  auto removed = remove_pending_message_at(recipient, oldest_index);
  return std::pair{std::move(recipient), std::move(*removed)};
}

// Returns none for an unknown recipient or an index past the end. The remaining messages keep
// their order, and the entry goes with its last message.
std::optional<PendingMessage> Velkor::remove_pending_message_at(std::string_view recipient, std::size_t index) {
  auto& lists = pending_session_->by_recipient;
  auto found = lists.find(recipient);
  if (found == lists.end() || index >= found->second.size()) return std::nullopt;
  PendingMessage removed = std::move(found->second[index]);
  found->second.erase(found->second.begin() + static_cast<std::ptrdiff_t>(index));
  if (found->second.empty()) lists.erase(found);
  return removed;
}

// Without state storage this succeeds at once and the message waits in memory only. A
// serialization exception is turned into an error, so queue_pending_message handles it like a
// failed write.
std::expected<void, ProtocolError> Velkor::persist_pending_message(std::string_view recipient,
                                                                  const PendingMessage& message) {
  if (!has_protocol_state_storage()) return {};
  const std::string id_text = message.message_id.to_string();
  std::string record;
  try {
    record = protocol::pending_message_record_json(recipient, message);
  } catch (const std::exception& failure) {
    log::warn(kStorageLogTarget, "Failed to serialize pending message",
              {log::field("recipient", recipient), log::field("message_id", id_text),
               log::field("error", failure.what())});
    return std::unexpected(
        ProtocolError::internal(std::string("Failed to serialize pending message: ") + failure.what()));
  }
  const ByteView value = as_bytes(record);
  if (auto stored = store_protocol_state(protocol::kPendingMessageCategory, id_text, value); !stored) {
    log::warn(kStorageLogTarget, "Failed to persist pending message",
              {log::field("recipient", recipient), log::field("message_id", id_text),
               log::field("error", stored.error().display())});
    return std::unexpected(ProtocolError::internal("Failed to persist pending message: " + stored.error().display()));
  }
  return {};
}

std::optional<std::int64_t> Velkor::next_pending_expiry() const { return pending_session_->next_expiry_ns; }

}  // namespace velkor::engine
