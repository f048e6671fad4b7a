// The outbox restore at start-up: reads the stored entries within budget D
// and the 2000-key walk, drops the unreadable, the stale and the surplus
// (telling the host about each message it gives up), refreshes entries
// whose carrier went quiet, and merges the rest with the live outbox.
#include <algorithm>

#include "delivery/outbox_record.h"
#include "delivery/outbox_restore_rules.h"
#include "engine/storage/engine_storage.h"
#include "engine/storage/record_clearers.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
using delivery::OutboxEntry;

namespace {

// Keys past the cap stay on disk untouched: they are not restored, deleted or reported to the
// host, only counted in a warning.
constexpr std::size_t kOutboxRestoreWalkCap = 2000;
constexpr std::string_view kOutboxDroppedLine = "outbox_entry_dropped";

// Logs either one message by its id or, without an id, a number of records dropped for the same
// reason.
void log_outbox_drop(std::optional<std::string> message_id, std::string_view repair_action,
                     std::uint64_t count = 0) {
  std::vector<log::Field> fields{log::field("event", kOutboxDroppedLine)};
  if (message_id) fields.push_back(log::field("message_id", *message_id));
  fields.push_back(log::field("repair_action", repair_action));
  if (!message_id) fields.push_back(log::field("count", count));
  log::info(kStorageLogTarget, std::string(kOutboxDroppedLine), std::move(fields));
}

}  // namespace

// Works in phases: read and sort out the records, apply the lifetime rules, cut to capacity,
// report losses, then refresh, persist and merge. Only a failed listing is returned as an error.
std::expected<void, ProtocolError> Velkor::restore_outbox(protocol::LaunchDeleteBudget& budget) {
  if (!storage_->state) return {};
  protocol::ProtocolStateStorage* storage = storage_->state.get();
  protocol::DeleteShare share = budget.take_whole_remaining(false);

  auto listed = list_protocol_state_keys(delivery::kOutboxCategory);
  if (!listed) return std::unexpected(ProtocolError::internal("Failed to list outbox entries: " + listed.error().display()));
  const std::vector<std::string>& keys = *listed;

  bool budget_stopped = false;
  std::vector<std::string> unrecoverable;
  std::vector<OutboxEntry> collected;
  std::uint64_t probes = 0;
  // The delete goes ahead whatever admit answers; the call is there to charge the share. The limit
  // is kept by the loops, which test share.spent() before they drop anything.
  const auto drop_record = [&](const std::string& key) {
    (void)share.admit();
    delete_outbox_key(storage, key);
  };
  const std::size_t walk = std::min(keys.size(), kOutboxRestoreWalkCap);
  for (std::size_t i = 0; i < walk; ++i) {
    // Stops before reading the next record. Entries collected so far still go through the later
    // phases, and the unread ones wait on disk for another launch.
    if (share.spent()) {
      budget_stopped = true;
      break;
    }
    const std::string& key = keys[i];
    auto read = read_protocol_state_record(delivery::kOutboxCategory, key, &share);
    // May be readable in a later session, so the record is neither deleted nor reported as failed.
    if (!read || std::holds_alternative<protocol::ProtocolStateRead::KeyUnavailable>(read->outcome)) {
      log::warn(kStorageLogTarget, "Outbox entry could not be read this session; leaving it in place",
                {log::field("message_id", key)});
      continue;
    }
    if (std::holds_alternative<protocol::ProtocolStateRead::Absent>(read->outcome)) continue;
    // Only the key is left to work with, so it is kept for the failure event sent further down.
    // Corrupted JSON is treated the same way but is deleted here explicitly.
    if (std::holds_alternative<protocol::ProtocolStateRead::Dropped>(read->outcome)) {
      log::warn(kStorageLogTarget, "Dropping unreadable outbox entry", {log::field("message_id", key)});
      unrecoverable.push_back(key);
      continue;
    }
    auto entry = delivery::outbox_entry_from_json(as_text(*read->value()));
    if (!entry) {
      log::warn(kStorageLogTarget, "Dropping corrupted outbox entry",
                {log::field("message_id", key), log::field("error", entry.error().display())});
      drop_record(key);
      unrecoverable.push_back(key);
      continue;
    }
    // Media chunks are not resumed from the outbox. The record goes without a failure event, and
    // so do the confirmation probes below, which are logged once as a total.
    if (entry->message.content_type == core::ContentType::FileChunk) {
      log::warn(kStorageLogTarget, "Dropping persisted media outbox entry", {log::field("message_id", key)});
      drop_record(key);
      continue;
    }
    if (delivery::is_confirmation_probe(entry->message)) {
      drop_record(key);
      ++probes;
      continue;
    }
    collected.push_back(std::move(*entry));
  }
  if (probes > 0) log_outbox_drop(std::nullopt, "legacy_confirmation_probe", probes);

  // The clock is read once, so all entries are judged against the same instant, and the refresh
  // below uses it again.
  const auto limits = delivery::OutboxRestoreLimits::at(clock_->now_unix_nanos(), config_.retry.outbox_max_lifetime_ms);
  std::vector<OutboxEntry> kept;
  std::vector<OutboxEntry> dropped;
  for (OutboxEntry& entry : collected) {
    // The dropped list is filled through this call alone; an entry is moved into kept only when
    // the answer is true.
    if (delivery::keep_restored_outbox_entry(limits, dropped, entry)) kept.push_back(std::move(entry));
  }
  std::vector<ProtocolEvent> events;
  for (const OutboxEntry& entry : dropped) {
    // When the budget runs out here, the remaining stale entries are neither deleted nor announced
    // nor restored; their records are judged again on a later launch.
    if (share.spent()) {
      budget_stopped = true;
      break;
    }
    const std::string id = entry.message.id.to_string();
    drop_record(id);
    // An entry already pushed to a relay ends without a failure event; only the log records that
    // its window closed.
    if (entry.relay_pushed) {
      log_outbox_drop(id, "relay_push_window_closed");
      continue;
    }
    log_outbox_drop(id, "absolute_lifetime_exceeded");
    events.emplace_back(ProtocolEvent::MessageFailed{
        .message_id = id, .reason = "Outbox lifetime exceeded", .retry_count = entry.attempt_count});
  }
  emit_or_hold_restore_events(std::move(events));

  // Most recently sent first, so the entries cut off are those silent the longest. If the budget
  // stops the loop, the rest of the surplus keeps its records but is still removed from this
  // launch by the resize.
  if (kept.size() > delivery::kOutboxCapacity) {
    std::stable_sort(kept.begin(), kept.end(),
                     [](const OutboxEntry& a, const OutboxEntry& b) { return a.last_sent_at > b.last_sent_at; });
    std::vector<ProtocolEvent> overflow;
    for (std::size_t i = delivery::kOutboxCapacity; i < kept.size(); ++i) {
      if (share.spent()) {
        budget_stopped = true;
        break;
      }
      const std::string id = kept[i].message.id.to_string();
      drop_record(id);
      overflow.emplace_back(ProtocolEvent::MessageFailed{
          .message_id = id, .reason = "Outbox capacity exceeded", .retry_count = kept[i].attempt_count});
    }
    kept.resize(delivery::kOutboxCapacity);
    emit_or_hold_restore_events(std::move(overflow));
  }

  std::vector<ProtocolEvent> lost;
  for (const std::string& key : unrecoverable) {
    lost.push_back(failure_event_for_record_key(key, "Outbox entry could not be recovered from protocol-state storage"));
  }
  emit_or_hold_restore_events(std::move(lost));

  if (keys.size() > kOutboxRestoreWalkCap) {
    log::warn(kStorageLogTarget, "Outbox store listed more entries than any legitimate run can produce; ignoring the tail",
              {log::field("listed", std::uint64_t{keys.size()}), log::field("cap", std::uint64_t{kOutboxRestoreWalkCap})});
  }
  if (budget_stopped || share.exhausted) {
    log::warn(kStorageLogTarget,
              "Outbox restore spent its delete budget; the remaining entries are left on disk and restored on a later "
              "launch",
              {log::field("deleted", share.deleted), log::field("budget", protocol::LaunchDeleteBudget::kLaunchDeletes)});
  }

  // Holds pointers into kept, so kept must not grow, shrink or be reordered until these entries
  // have been persisted.
  std::vector<const OutboxEntry*> refreshed;
  const std::optional<std::int64_t> silent_since =
      limits.lifetime_ms >= 0 ? delivery::instant_ms_before(limits.now_ns, limits.lifetime_ms) : std::nullopt;
  for (OutboxEntry& entry : kept) {
    // With a cut-off of 6000, an entry last sent at 6000 is refreshed and one sent at 6001 is left
    // alone. Without a cut-off no entry is refreshed.
    if (!silent_since || entry.last_sent_at > *silent_since) continue;
    entry.last_sent_at = limits.now_ns;
    refreshed.push_back(&entry);
    log::info(kStorageLogTarget, "outbox_entry_restored",
              {log::field("event", "outbox_entry_restored"), log::field("message_id", entry.message.id.to_string()),
               log::field("repair_action", "ttl_refreshed_carrier_relative")});
  }

  // Entries that are live in the outbox but not among the restored ones. They are copied before
  // the merge, while the outbox still holds only its own entries, and written below so that they
  // have a record too.
  std::vector<OutboxEntry> memory_only;
  for (const auto& [id, entry] : outbox_->entries()) {
    const bool stored = std::any_of(kept.begin(), kept.end(),
                                    [&id](const OutboxEntry& restored) { return restored.message.id == id; });
    if (!stored) memory_only.push_back(entry);
  }
  // Must come before the merge: restore_entry takes the entries by move, and the pointers would
  // then lead to emptied ones.
  for (const OutboxEntry* entry : refreshed) persist_outbox_entry(*entry);
  for (const OutboxEntry& entry : memory_only) persist_outbox_entry(entry);
  // The clock is stored only every few messages, so after a crash it may
  // restart below messages still waiting here; what is built from now on
  // must be sent after them.
  for (const OutboxEntry& entry : kept) lamport_clock_ = std::max(lamport_clock_, entry.message.lamport_clock);
  const std::size_t count = kept.size();
  // The last use of kept, after the writes and the clock update that still read its entries.
  for (OutboxEntry& entry : kept) outbox_->restore_entry(std::move(entry));
  if (count > 0) {
    log::info(kStorageLogTarget, "Restored outbox entries from storage", {log::field("count", std::uint64_t{count})});
  }
  return {};
}

}  // namespace velkor::engine
