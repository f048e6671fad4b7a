// The start-up restores of parked undecryptable messages and of the
// both-create owner gate. Undecryptable messages go back into the
// decryption queue in arrival order with their first arrival times, so a
// restart never extends their lifetime; every message given up on is
// reported once, and only when its record could be deleted.
#include <algorithm>
#include <limits>

#include "engine/sessions/session_layer_state.h"
#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/decryption_queue/pending_decrypt_record.h"
#include "protocol/decryption_queue/pending_drop_notice.h"
#include "protocol/log_targets.h"
#include "protocol/session/session_state.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::PendingDecryptRecord;

namespace {

// The same literal is written out in store_pending_decrypt_record, so the two must change together
// or the restore would list an empty category.
constexpr std::string_view kPendingDecryptCategory = "pending_decrypt_entries";
// Seven days: older records are dropped instead of queued again.
constexpr std::int64_t kPendingDecryptStaleMs = 604'800'000;
constexpr std::string_view kExpiredPersistedReason =
    "encrypted message evicted from pending queue (expired_persisted); recoverable only if the sender resends";

// Subtraction can overflow only when the two signs differ, so the sign of then_ms tells which end
// to clamp to. With now_ms = 1000 and then_ms = INT64_MIN the age becomes INT64_MAX and counts as
// stale. A first arrival time ahead of the clock gives a negative age, which counts as fresh.
std::int64_t saturating_age(std::int64_t now_ms, std::int64_t then_ms) {
  std::int64_t age = 0;
  if (!__builtin_sub_overflow(now_ms, then_ms, &age)) return age;
  return then_ms < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// A failed delete is logged and not returned, so the restore goes on with the next record.
void delete_pending_decrypt_entry(protocol::ProtocolStateStorage* storage, std::string_view key) {
  if (storage == nullptr) return;
  if (auto deleted = storage->delete_record(kPendingDecryptCategory, key); !deleted) {
    log::warn(kStorageLogTarget, "Failed to delete pending decryption entry",
              {log::field("key_id", key), log::field("error", deleted.error().display())});
  }
}

}  // namespace

// Works in two passes: the first reads and checks the records into kept, the second sorts them and
// feeds the queue. Both draw deletions from one share of the launch budget and collect their
// events in one list.
void Velkor::restore_pending_decrypts(protocol::LaunchDeleteBudget& pool) {
  if (!storage_->state) return;
  auto listed = list_protocol_state_keys(kPendingDecryptCategory);
  if (!listed) {
    log::warn(kStorageLogTarget, "Failed to list pending decryption entries from storage",
              {log::field("error", listed.error().display())});
    return;
  }
  const std::vector<std::string>& keys = *listed;
  if (keys.size() > kRestoreListingCap) {
    log::warn(kStorageLogTarget,
              "Pending decryption entries listed more records than any legitimate run can produce; ignoring the tail",
              {log::field("listed", std::uint64_t{keys.size()}), log::field("cap", std::uint64_t{kRestoreListingCap})});
  }
  // Records hold milliseconds while the clock gives nanoseconds, so the value is scaled before
  // ages are compared.
  const std::int64_t now_ms = clock_->now_unix_nanos() / 1'000'000;
  protocol::DeleteShare share = pool.take_whole_remaining(true);
  protocol::ProtocolStateStorage* storage = storage_->state.get();

  // Held back until the queue is filled, so the host hears of drops only after the whole restore
  // has been worked out.
  std::vector<ProtocolEvent> events;
  std::vector<PendingDecryptRecord> kept;
  const std::size_t walk = std::min(keys.size(), kRestoreListingCap);
  for (std::size_t i = 0; i < walk; ++i) {
    const std::string& key = keys[i];
    auto read = read_protocol_state_record(kPendingDecryptCategory, key, &share);
    // A record that can't be read or has no value is passed over without an event or a delete from
    // here.
    if (!read || !read->present()) continue;
    // The warning is logged even when the share refuses. The record then stays on disk, and a
    // later launch comes to the same verdict.
    const auto drop = [&](std::string line, log::Field field) {
      log::warn(kStorageLogTarget, std::move(line), {log::field("key_id", key), std::move(field)});
      if (share.admit()) delete_pending_decrypt_entry(storage, key);
    };
    auto record = PendingDecryptRecord::from_json(as_text(*read->value()));
    if (!record) {
      drop("Dropping corrupted pending decryption entry", log::field("error", record.error().display()));
      continue;
    }
    // Needs an exact match, so a newer version is dropped just like an older one.
    if (record->version != protocol::kPendingDecryptRecordVersion) {
      drop("Dropping pending decryption entry with an unknown record version",
           log::field("version", std::uint64_t{record->version}));
      continue;
    }
    const std::string message_id = record->message.id.to_string();
    // Evicted and refused records are cleared further down by message id, so a record filed under
    // another key would not be reached by that delete.
    if (message_id != key) {
      drop("Dropping pending decryption entry whose key does not match its message id",
           log::field("message_id", message_id));
      continue;
    }
    // The limit itself counts as stale: an age of 604'800'000 ms is dropped, 604'799'999 ms is
    // kept.
    if (saturating_age(now_ms, record->first_received_at_ms) >= kPendingDecryptStaleMs) {
      // Without a delete to spend, the record is neither queued nor reported. Reporting it while
      // it stays on disk would make the next launch report it again.
      if (!share.admit()) continue;
      log::debug(kStorageLogTarget, "Dropping pending decryption entry that aged out on disk",
                 {log::field("key_id", key), log::field("peer_id", record->peer_id)});
      delete_pending_decrypt_entry(storage, key);
      events.emplace_back(ProtocolEvent::MessageDecryptionFailed{.message_id = message_id,
                                                                 .sender = record->message.sender,
                                                                 .code = DecryptionFailureCode::PendingQueueDropped,
                                                                 .reason = std::string(kExpiredPersistedReason)});
      continue;
    }
    kept.push_back(std::move(*record));
  }

  // The key listing promises no arrival order, and the queue has limits, so the order of the
  // enqueue calls affects which messages end up dropped.
  std::sort(kept.begin(), kept.end(), protocol::pending_decrypt_restore_order);
  const protocol::PendingQueueConfig& queue_config = config_.encryption.pending_queue;
  for (PendingDecryptRecord& record : kept) {
    // Passes the stored first arrival time and not now_ms, which would start the message's
    // lifetime afresh. The message is moved out here, so the refusal branch below must read it
    // from result.refused and not from record.
    protocol::EnqueueResult result =
        decryption_queue_->enqueue(queue_config, record.peer_id, std::move(record.message),
                                   protocol::transport_to_byte(record.received_via), record.first_received_at_ms);
    std::vector<protocol::DroppedPendingEntry> reported;
    // One enqueue can push out several entries. Those the share doesn't admit keep their record
    // and go unreported. The id is used for the delete before dropped is moved away.
    for (protocol::DroppedPendingEntry& dropped : result.dropped) {
      if (!share.admit()) continue;
      clear_pending_decrypt_record(dropped.entry.message_id);
      reported.push_back(std::move(dropped));
    }
    for (ProtocolEvent& event : protocol::pending_decrypt_drop_notices(reported)) events.push_back(std::move(event));
    // A record the queue refused outright is no better off than an evicted one.
    if (result.refused && share.admit()) {
      clear_pending_decrypt_record(result.refused->message.id.to_string());
      protocol::log_pending_decrypt_eviction(result.refused->message,
                                             protocol::drop_reason_text(result.refused->reason), events);
    }
  }
  emit_or_hold_restore_events(std::move(events));

  if (share.exhausted) {
    log::warn(kStorageLogTarget,
              "Pending decryption prune hit its share of the launch delete budget; the rest is left on disk for a later "
              "launch",
              {log::field("deleted", share.deleted), log::field("budget", protocol::LaunchDeleteBudget::kLaunchDeletes)});
  }
  // The loop moved messages out but left the elements of kept in place, so this counts the records
  // handed to the queue.
  if (!kept.empty()) {
    log::info(kStorageLogTarget, "Restored pending decryption entries from storage",
              {log::field("count", std::uint64_t{kept.size()})});
  }
}

// The listed keys are themselves the gate's entries, so no record value is read and nothing is
// deleted, which is why no delete budget is passed in. If the listing fails, the gate stays as it
// was.
void Velkor::restore_both_create_gate() {
  if (!storage_->state) return;
  auto listed = list_protocol_state_keys(protocol::kBothCreateGateCategory);
  if (!listed) {
    log::warn(kStorageLogTarget, "Failed to list both-create owner gate from storage",
              {log::field("error", listed.error().display())});
    return;
  }
  std::set<std::string, std::less<>>& gate = sessions_->both_create_awaiting_decrypt;
  const std::size_t taken = std::min(listed->size(), kRestoreListingCap);
  // Adds to what the gate already holds; a peer that is already there is left alone because the
  // gate is a set.
  for (std::size_t i = 0; i < taken; ++i) gate.insert((*listed)[i]);
  if (listed->size() > kRestoreListingCap) {
    log::warn(kStorageLogTarget,
              "Both-create owner gate listed more peers than any legitimate run can produce; ignoring the tail",
              {log::field("listed", std::uint64_t{listed->size()}), log::field("cap", std::uint64_t{kRestoreListingCap})});
  }
  // Counts the gate as a whole, including entries present before this call.
  if (!gate.empty()) {
    log::info(kStorageLogTarget, "Restored both-create owner gate from storage",
              {log::field("count", std::uint64_t{gate.size()})});
  }
}

}  // namespace velkor::engine
