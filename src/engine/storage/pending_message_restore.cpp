// The pending-message restore: the per-message records and the old
// per-recipient queues (taken in, written through as records and deleted)
// go back into the pending-session queue within its limits. Every walk is
// bounded; what a bound leaves behind stays on disk for a later launch,
// and every message given up on is reported to the host once.
#include "engine/storage/pending_message_restore.h"

#include <algorithm>
#include <map>
#include <set>

#include "engine/outbound/identifier_checks.h"
#include "engine/pending_session/pending_session_queue.h"
#include "engine/storage/engine_storage.h"
#include "engine/storage/record_clearers.h"
#include "engine/velkor.h"
#include "platform/json/reader.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::PendingMessage;

namespace {

// Bounds the number of listed keys visited, separately for the new records and for the old queues.
constexpr std::size_t kPendingRestoreListingCap = 16384;
// Counts messages over both walks together. An old queue is added whole after it is read, so the
// count can pass the cap by part of one queue: 16'383 plus a queue of 10 gives 16'393, and the
// next may_walk stops.
constexpr std::uint64_t kPendingRestoreExaminedCap = 16384;
// Bounds the records written during migration. A queue that doesn't fit is put off whole, not
// split.
constexpr std::uint64_t kLegacyMigrationWriteCap = 512;
constexpr std::string_view kCapacityReason = "Pending session queue capacity exceeded";
constexpr std::string_view kInvalidRecipientReason =
    "Recipient is not a valid user ID; queued message cannot be delivered";
constexpr std::string_view kLostRecordReason =
    "Queued message awaiting session establishment could not be recovered from protocol-state storage";
constexpr std::string_view kLostLegacyDetail =
    "Queued messages awaiting session establishment could not be recovered from protocol-state storage and have "
    "been dropped";

// Tests against UINT64_MAX - b so that the check itself can't wrap. A wrapped byte total would
// look small and slip under the limits.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Stops at zero: 3 less 5 gives 0. A wrapped result would be huge and keep the eviction loops
// running.
std::uint64_t sub_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// All or nothing: one item that doesn't parse fails the whole queue, and the caller then treats
// the record as corrupted. An empty array is valid and gives an empty list.
std::expected<std::vector<PendingMessage>, platform::json::JsonError> read_legacy_queue_json(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_array()) return std::unexpected(platform::json::invalid_type(*parsed, "a sequence"));
  std::vector<PendingMessage> messages;
  for (const platform::json::Value& item : parsed->as_array()) {
    auto message = PendingMessage::deserialize(item);
    if (!message) return std::unexpected(std::move(message.error()));
    messages.push_back(std::move(*message));
  }
  return messages;
}

// The working state of one run.
struct PendingRestoreRun {
  // Shared by the reads, deletes and migration steps of the run, so early phases can leave nothing
  // for later ones.
  protocol::DeleteShare share;
  std::map<std::string, std::vector<PendingMessage>> restored_queues;  // recipients in byte order
  // Holds the keys of dropped records as well as good ones, and gains the ids taken from old
  // queues. This is how a message that is stored twice gets queued once.
  std::set<std::string, std::less<>> seen_record_keys;
  // Phase 5 uses this to tell evicted messages that came from an old queue from those that have a
  // record of their own.
  std::map<std::string, std::string, std::less<>> migrated_ids;   // id -> recipient
  // Messages of an old queue that were skipped because their id was already seen. If that queue is
  // rolled back it still holds a copy, so phase 6 must not call the message lost.
  std::map<std::string, std::string, std::less<>> duplicate_ids;  // id -> recipient
  // Includes recipients whose old queue added nothing new, so that phase 4 still deletes that
  // queue.
  std::vector<std::string> migrated_recipients;
  // Recipients whose old queue is left on disk; events about messages in it are withheld, since a
  // later launch will meet them again.
  std::set<std::string, std::less<>> rolled_back_recipients;
  std::vector<std::string> evicted_ids;
  std::vector<std::string> invalid_recipient_ids;
  std::vector<std::string> lost_record_keys;
  std::vector<std::string> lost_legacy_recipients;
  std::uint64_t examined = 0;
  std::uint64_t writes = 0;
  // The three flags note why work was left over, so that phase 6 can log each reason once instead
  // of once per item.
  bool walk_cap_hit = false;
  bool budget_spent = false;
  bool write_budget_hit = false;

  // Before each record, old queue, migrated recipient and evicted record.
  bool may_continue() {
    // This check between items is what stops the run. Once an item is begun, its deletes are
    // charged with admit but go ahead whatever the answer.
    if (!share.spent()) return true;
    budget_spent = true;
    return false;
  }
  bool may_walk() {
    if (examined >= kPendingRestoreExaminedCap) {
      walk_cap_hit = true;
      return false;
    }
    return may_continue();
  }
};

// Phase 6's events for records dropped as unreadable, corrupt, misnamed or
// addressed to an invalid recipient.
void report_unrecoverable_pending_records(Velkor& engine, const PendingRestoreRun& run) {
  // Runs in phase 6, and also early when the old queues can't be listed. In the early case no
  // queue has been rolled back yet, so every lost key is reported.
  std::vector<ProtocolEvent> invalid;
  for (const std::string& id : run.invalid_recipient_ids) {
    invalid.emplace_back(ProtocolEvent::MessageFailed{
        .message_id = id, .reason = std::string(kInvalidRecipientReason), .retry_count = 0});
  }
  engine.emit_or_hold_restore_events(std::move(invalid));
  std::vector<ProtocolEvent> lost;
  for (const std::string& key : run.lost_record_keys) {
    // Say record A was corrupt and deleted in phase 1, and an old queue also holds A. If that
    // queue was rolled back, the copy in it survives and A is not lost. If the queue was migrated
    // and deleted, A is gone and gets its event.
    if (auto duplicate = run.duplicate_ids.find(key);
        duplicate != run.duplicate_ids.end() && run.rolled_back_recipients.contains(duplicate->second)) {
      continue;
    }
    lost.push_back(failure_event_for_record_key(key, kLostRecordReason));
  }
  engine.emit_or_hold_restore_events(std::move(lost));
}

}  // namespace

// Keeps apart two kinds of failure: Unreadable leaves the record in place for another launch,
// while Dropped means its content is gone and the caller must report it. The default result stands
// for nothing stored.
LegacyPendingQueueRead Velkor::read_legacy_pending_queue(std::string_view recipient, protocol::DeleteShare& share) {
  using Outcome = LegacyPendingQueueRead::Outcome;
  if (!storage_->state) return {};
  auto read = read_protocol_state_record(kLegacyPendingCategory, recipient, &share);
  if (!read) return LegacyPendingQueueRead{Outcome::Unreadable, {}};
  if (std::holds_alternative<protocol::ProtocolStateRead::Absent>(read->outcome)) return {};
  if (std::holds_alternative<protocol::ProtocolStateRead::Dropped>(read->outcome)) return LegacyPendingQueueRead{Outcome::Dropped, {}};
  // What remains here is a value that can't be had at present, such as one whose key is
  // unavailable, so nothing is deleted.
  if (!read->present()) return LegacyPendingQueueRead{Outcome::Unreadable, {}};
  auto messages = read_legacy_queue_json(as_text(*read->value()));
  // The value was read but isn't a valid queue, and reading it again would not help. It is deleted
  // here, so the caller needs only to note the loss.
  if (!messages) {
    log::warn(kStorageLogTarget, "Dropping corrupted pending message record", {log::field("recipient", recipient)});
    (void)share.admit();
    (void)storage_->state->delete_record(kLegacyPendingCategory, recipient);
    return LegacyPendingQueueRead{Outcome::Dropped, {}};
  }
  return LegacyPendingQueueRead{Outcome::Messages, std::move(*messages)};
}

// Takes a recipient's migrated messages back out of memory, so that the old queue on disk is again
// their one home. Pass clear_records as true once any record write was tried for this recipient,
// since some of those records may exist.
void Velkor::roll_back_legacy_migration(std::string_view recipient,
                                        const std::map<std::string, std::string, std::less<>>& migrated_ids,
                                        bool clear_records) {
  std::vector<std::string> removed;
  auto& lists = pending_session_->by_recipient;
  if (auto found = lists.find(recipient); found != lists.end()) {
    std::vector<PendingMessage>& list = found->second;
    // Messages that came from their own records stay: with a, b and c queued and only b and c
    // migrated, a remains. The id is moved into removed only after the lookup, which still needs
    // it.
    std::erase_if(list, [&](const PendingMessage& message) {
      std::string id = message.message_id.to_string();
      if (!migrated_ids.contains(id)) return false;
      removed.push_back(std::move(id));
      return true;
    });
    // Drops the map entry too, so no recipient is left with an empty list.
    if (list.empty()) lists.erase(found);
  }
  if (clear_records) {
    for (const std::string& id : removed) clear_pending_message_record(id);
  }
  if (!removed.empty()) {
    log::warn(kStorageLogTarget, "Legacy pending queue could not be migrated this launch; leaving it on disk for a later one",
              {log::field("recipient", recipient), log::field("count", std::uint64_t{removed.size()})});
  }
}

// Phases 1 and 2 only gather into run, phase 3 fills the live queue, phase 4 makes the migration
// durable, and phases 5 and 6 clean up and report. The order matters: events depend on which
// queues phase 4 rolled back. An error is returned only when a listing fails, and by then the live
// queue hasn't been touched. Having no storage counts as success.
std::expected<void, ProtocolError> Velkor::restore_pending_messages(protocol::LaunchDeleteBudget& budget) {
  using Outcome = LegacyPendingQueueRead::Outcome;
  if (!storage_->state) return {};
  protocol::ProtocolStateStorage& storage = *storage_->state;
  PendingRestoreRun run;
  run.share = budget.take_whole_remaining(false);

  // Phase 1: the per-message records.
  auto listed = list_protocol_state_keys(protocol::kPendingMessageCategory);
  if (!listed) return std::unexpected(ProtocolError::internal("Failed to list pending messages: " + listed.error().display()));
  const std::size_t record_walk = std::min(listed->size(), kPendingRestoreListingCap);
  // may_walk is asked only while a key is left, so its flags are not set by a walk that simply
  // reached the end.
  for (std::size_t i = 0; i < record_walk && run.may_walk(); ++i) {
    const std::string& key = (*listed)[i];
    auto read = read_protocol_state_record(protocol::kPendingMessageCategory, key, &run.share);
    // The record may be readable another time, so it is not deleted, reported or counted as
    // examined.
    if (!read || std::holds_alternative<protocol::ProtocolStateRead::KeyUnavailable>(read->outcome)) {
      log::warn(kStorageLogTarget, "Pending message could not be read this session; leaving it in place",
                {log::field("message_id", key)});
      continue;
    }
    if (std::holds_alternative<protocol::ProtocolStateRead::Absent>(read->outcome)) continue;
    // No delete is needed here, as the read has already given the record up. The key still goes
    // into seen_record_keys, so a copy in an old queue is noted as a duplicate.
    if (std::holds_alternative<protocol::ProtocolStateRead::Dropped>(read->outcome)) {
      log::warn(kStorageLogTarget, "Dropping unreadable pending message", {log::field("message_id", key)});
      run.seen_record_keys.insert(key);
      run.lost_record_keys.push_back(key);
      continue;
    }
    run.examined = add_saturating(run.examined, 1);
    run.seen_record_keys.insert(key);
    // Charges the share but ignores the answer: the loss of this record is reported in phase 6, so
    // the delete has to be tried now.
    const auto delete_record = [&] {
      (void)run.share.admit();
      (void)storage.delete_record(protocol::kPendingMessageCategory, key);
    };
    auto record = protocol::PendingMessageRecord::from_json(as_text(*read->value()));
    if (!record) {
      log::warn(kStorageLogTarget, "Dropping corrupted pending message",
                {log::field("message_id", key), log::field("error", record.error().display())});
      delete_record();
      run.lost_record_keys.push_back(key);
      continue;
    }
    const std::string record_id = record->message.message_id.to_string();
    // Later deletes go by message id, so a record stored under another key could not be cleared
    // through its message.
    if (record_id != key) {
      log::warn(kStorageLogTarget, "Dropping pending message whose record does not name its own key",
                {log::field("message_id", key), log::field("record_id", record_id)});
      delete_record();
      run.lost_record_keys.push_back(key);
      continue;
    }
    if (!validate_user_id(record->recipient)) {
      log::warn(kStorageLogTarget, "Dropping persisted pending message for an invalid recipient",
                {log::field("message_id", key)});
      delete_record();
      // Kept apart from the lost keys because the host gets a different reason, one that points to
      // the recipient and not to storage.
      run.invalid_recipient_ids.push_back(record_id);
      continue;
    }
    // Not in the live queue yet; a failed listing in phase 2 can still abandon this list while its
    // records stay on disk.
    run.restored_queues[record->recipient].push_back(std::move(record->message));
  }
  if (listed->size() > kPendingRestoreListingCap) {
    log::warn(kStorageLogTarget,
              "Pending message store listed more records than any legitimate run can produce; the tail is left on disk "
              "for a later launch",
              {log::field("listed", std::uint64_t{listed->size()}), log::field("cap", std::uint64_t{kPendingRestoreListingCap})});
  }

  // Phase 2: the old per-recipient queues.
  auto legacy = list_protocol_state_keys(kLegacyPendingCategory);
  if (!legacy) {
    // Records phase 1 already deleted are gone for good: say so before failing.
    report_unrecoverable_pending_records(*this, run);
    return std::unexpected(ProtocolError::internal("Failed to list legacy pending messages: " + legacy.error().display()));
  }
  const std::size_t legacy_walk = std::min(legacy->size(), kPendingRestoreListingCap);
  for (std::size_t i = 0; i < legacy_walk && run.may_walk(); ++i) {
    const std::string& recipient = (*legacy)[i];
    // Checked up front but acted on only after the read, because the messages' ids are needed to
    // report each one.
    const bool valid = validate_user_id(recipient).has_value();
    LegacyPendingQueueRead queue = read_legacy_pending_queue(recipient, run.share);
    if (queue.outcome == Outcome::Absent) continue;
    if (queue.outcome == Outcome::Dropped) {
      run.lost_legacy_recipients.push_back(recipient);
      continue;
    }
    if (queue.outcome == Outcome::Unreadable) {
      log::warn(kStorageLogTarget,
                valid ? "Legacy pending queue could not be read this session; leaving it in place"
                      : "Legacy pending queue for an invalid recipient could not be read this session; leaving it in "
                        "place",
                {log::field("recipient", recipient)});
      continue;
    }
    // Counts the entire queue, including messages that turn out below to be duplicates.
    run.examined = add_saturating(run.examined, queue.messages.size());
    if (!valid) {
      for (const PendingMessage& message : queue.messages) {
        run.invalid_recipient_ids.push_back(message.message_id.to_string());
      }
      log::warn(kStorageLogTarget, "Dropping legacy pending queue for an invalid recipient",
                {log::field("recipient", recipient)});
      (void)run.share.admit();
      (void)clear_legacy_pending_queue(storage, recipient);
      continue;
    }
    std::uint64_t migrated = 0;
    // For a queue of a, b and c where a already has a record, a is noted as a duplicate, b and c
    // are taken in, and migrated ends at 2. An id repeated within the queue is caught the same
    // way, since each id taken is added to seen_record_keys.
    for (PendingMessage& message : queue.messages) {
      std::string id = message.message_id.to_string();
      if (run.seen_record_keys.contains(id)) {
        run.duplicate_ids.insert_or_assign(std::move(id), recipient);
        continue;
      }
      run.seen_record_keys.insert(id);
      run.migrated_ids.insert_or_assign(std::move(id), recipient);
      run.restored_queues[recipient].push_back(std::move(message));
      ++migrated;
    }
    log::info(kStorageLogTarget, "Recovered legacy pending queue for migration",
              {log::field("recipient", recipient), log::field("migrated", migrated)});
    // Recorded even if migrated is 0: a queue made up of duplicates still has to be removed in
    // phase 4.
    run.migrated_recipients.push_back(recipient);
  }
  if (legacy->size() > kPendingRestoreListingCap) {
    log::warn(kStorageLogTarget,
              "Legacy pending message store listed more recipients than any legitimate run can produce; the tail is "
              "left on disk for a later launch",
              {log::field("listed", std::uint64_t{legacy->size()}), log::field("cap", std::uint64_t{kPendingRestoreListingCap})});
  }

  // Phase 3: the queue limits, per recipient and then in all.
  std::uint64_t total_count = 0;
  std::uint64_t total_bytes = 0;
  for (auto& [recipient, list] : run.restored_queues) {
    // Both limits below cut from the front, so the sort decides which messages are given up.
    std::sort(list.begin(), list.end(), protocol::pending_message_restore_order);
    // Index of the first message that survives. If the cap were 3, a list of 5 would start at
    // index 2 and evict entries 0 and 1.
    std::size_t oldest_kept = list.size() > kPendingPerRecipientCap ? list.size() - kPendingPerRecipientCap : 0;
    for (std::size_t i = 0; i < oldest_kept; ++i) run.evicted_ids.push_back(list[i].message_id.to_string());
    std::uint64_t bytes = 0;
    for (std::size_t i = oldest_kept; i < list.size(); ++i) {
      // Must come before size_bytes is read. Messages already cut by the count limit are not
      // measured.
      list[i].compute_size();
      bytes = add_saturating(bytes, list[i].size_bytes);
    }
    std::uint64_t over_budget = 0;
    // If the limit were 100, sizes 60, 50 and 30 would total 140; dropping the 60 leaves 80 and
    // the loop stops. A lone message above the limit is evicted too, which leaves the list empty.
    while (bytes > kPendingPerRecipientBytes && oldest_kept < list.size()) {
      bytes = sub_floor(bytes, list[oldest_kept].size_bytes);
      run.evicted_ids.push_back(list[oldest_kept].message_id.to_string());
      ++oldest_kept;
      ++over_budget;
    }
    if (over_budget > 0) {
      log::warn(kStorageLogTarget, "Restored pending queue exceeded the per-peer byte budget",
                {log::field("recipient", recipient), log::field("dropped", over_budget),
                 log::field("limit", kPendingPerRecipientBytes)});
    }
    // Erased in one go after both limits, since the loops above address the list by index.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(oldest_kept));
    if (!list.empty()) {
      log::info(kStorageLogTarget, "Restored pending messages from storage",
                {log::field("recipient", recipient), log::field("count", std::uint64_t{list.size()})});
      total_count += list.size();
      total_bytes = add_saturating(total_bytes, bytes);
      // Replaces a list already held for this recipient, and the totals start at zero, so the
      // limits count just what this run brings in.
      pending_session_->by_recipient.insert_or_assign(recipient, std::move(list));
    }
    // Checked after each recipient, so the live queue exceeds the total limits by no more than one
    // recipient's list. The message popped may belong to a recipient restored earlier. An empty
    // queue ends the loop even if a total is still too high.
    while (total_count > kPendingTotalCap || total_bytes > kPendingTotalBytes) {
      auto oldest = pop_oldest_pending_message();
      if (!oldest) break;
      total_count = sub_floor(total_count, 1);
      total_bytes = sub_floor(total_bytes, oldest->second.size_bytes);
      run.evicted_ids.push_back(oldest->second.message_id.to_string());
    }
  }

  // Phase 4: the migrated queues written through as records.
  for (const std::string& recipient : run.migrated_recipients) {
    // Nothing has been written for this recipient yet, so the rollback has no records to clear.
    // The loop goes on, so that the remaining recipients are rolled back as well.
    if (!run.may_continue()) {
      roll_back_legacy_migration(recipient, run.migrated_ids, false);
      run.rolled_back_recipients.insert(recipient);
      continue;
    }
    // Holds pointers into the live list, so they must not be used after a rollback changes it.
    // Messages evicted in phase 3 are no longer there and get no record. The list may end up
    // empty, and then the old queue is simply deleted.
    std::vector<const PendingMessage*> to_write;
    if (auto found = pending_session_->by_recipient.find(recipient); found != pending_session_->by_recipient.end()) {
      for (const PendingMessage& message : found->second) {
        if (run.migrated_ids.contains(message.message_id.to_string())) to_write.push_back(&message);
      }
    }
    // Tested before the first write, so a queue is migrated whole or not at all. With 500 written,
    // a queue of 20 is put off, but a later one of 12 still fits exactly.
    if (run.writes + to_write.size() > kLegacyMigrationWriteCap) {
      run.write_budget_hit = true;
      roll_back_legacy_migration(recipient, run.migrated_ids, false);
      run.rolled_back_recipients.insert(recipient);
      continue;
    }
    bool all_written = true;
    for (const PendingMessage* message : to_write) {
      // The call stands before the && so that a failure doesn't skip the remaining messages. The
      // rollback then clears the whole set by id, written or not.
      all_written = persist_pending_message(recipient, *message).has_value() && all_written;
    }
    if (!all_written) {
      roll_back_legacy_migration(recipient, run.migrated_ids, true);
      run.rolled_back_recipients.insert(recipient);
      continue;
    }
    run.writes += to_write.size();
    (void)run.share.admit();
    // The old queue goes last, once its messages are all stored. If the process ends in between,
    // both copies exist and the next launch skips the old ones as duplicates. If this delete
    // fails, the new records are removed again, so that the old queue stays the single copy.
    if (!clear_legacy_pending_queue(storage, recipient)) {
      roll_back_legacy_migration(recipient, run.migrated_ids, true);
      run.rolled_back_recipients.insert(recipient);
    }
  }

  // Phase 5: messages the limits evicted.
  std::vector<ProtocolEvent> evicted_events;
  const auto capacity_event = [](const std::string& id) {
    return ProtocolEvent(
        ProtocolEvent::MessageFailed{.message_id = id, .reason = std::string(kCapacityReason), .retry_count = 0});
  };
  for (const std::string& id : run.evicted_ids) {
    // An evicted message from an old queue has no record to clear. It is gone only if that queue
    // was deleted; after a rollback it is still on disk, so no failure is reported.
    if (auto migrated = run.migrated_ids.find(id); migrated != run.migrated_ids.end()) {
      if (!run.rolled_back_recipients.contains(migrated->second)) evicted_events.push_back(capacity_event(id));
      continue;
    }
    // Goes on instead of leaving the loop, because later ids may come from migrated queues and
    // need no delete. A message skipped here keeps its record and gets no event.
    if (!run.may_continue()) continue;
    (void)run.share.admit();
    clear_pending_message_record(id);
    evicted_events.push_back(capacity_event(id));
  }
  emit_or_hold_restore_events(std::move(evicted_events));

  // Phase 6: reports, the other failures and expiry.
  if (run.walk_cap_hit) {
    log::warn(kStorageLogTarget,
              "Pending message store held more queued entries than one restore may walk; the remainder is left on disk "
              "for a later launch",
              {log::field("examined", run.examined), log::field("cap", kPendingRestoreExaminedCap)});
  }
  if (run.budget_spent) {
    log::warn(kStorageLogTarget,
              "Pending message restore spent its per-launch delete budget; the remainder is left on disk for a later "
              "launch",
              {log::field("deleted", run.share.deleted), log::field("budget", protocol::LaunchDeleteBudget::kLaunchDeletes)});
  }
  if (run.write_budget_hit) {
    log::warn(kStorageLogTarget,
              "Legacy pending migration reached its per-launch write budget; the remaining queues are left on disk for a "
              "later launch",
              {log::field("cap", kLegacyMigrationWriteCap)});
  }
  // Has to follow phase 4, which fills in the rolled-back recipients that this report checks.
  report_unrecoverable_pending_records(*this, run);
  for (const std::string& recipient : run.lost_legacy_recipients) {
    log::warn(kStorageLogTarget, "Persisted legacy pending queue was unreadable and has been dropped",
              {log::field("recipient", recipient)});
  }
  std::vector<ProtocolEvent> lost_queues;
  for (const std::string& recipient : run.lost_legacy_recipients) {
    // The ids inside a lost queue are unknown, so the host gets one event per recipient instead of
    // one per message.
    lost_queues.emplace_back(ProtocolEvent::ConvergenceDiag{
        .stage = "pending_state_lost", .peer_id = recipient, .detail = std::string(kLostLegacyDetail)});
  }
  emit_or_hold_restore_events(std::move(lost_queues));
  pending_session_next_expiry();
  // Comes after the queue is filled and the other events are handed over, so that the expiry pass
  // covers the restored messages too.
  expire_pending_session_messages(clock_->now_unix_nanos());
  return {};
}

}  // namespace velkor::engine
