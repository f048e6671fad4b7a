// The restores that need no MLS session: the Lamport clock and the
// deduplicator's seen ids. Each reads through the one read path and logs
// nothing when there is nothing to restore. Also the hand-over of the
// events restores settle.
#include "engine/storage/engine_storage.h"
#include "engine/velkor.h"
#include "platform/codec/byte_io.h"
#include "platform/log/log.h"
#include "reliability/dedup_seen_record.h"
#include "reliability/deduplicator.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::uint64_t kLamportMax = 0x7FFF'FFFF'FFFF'FFFF;

}  // namespace

std::uint64_t Velkor::restore_lamport_clock(std::uint64_t current) {
  auto read = read_protocol_state_record("lamport_clock", "current", nullptr);
  if (!read || !read->present()) return current;
  const Bytes& value = *read->value();
  if (value.size() != 8) {
    log::warn(kStorageLogTarget, "Corrupted Lamport clock in storage (expected 8 bytes), starting fresh",
              {log::field("len", std::uint64_t{value.size()})});
    return current;
  }
  platform::codec::ByteReader reader(value);
  const std::uint64_t stored = std::min(*reader.u64_le(), kLamportMax);
  const std::uint64_t clock = std::max(current, stored);
  storage_->last_persisted_lamport = clock;
  log::debug(kStorageLogTarget, "Restored Lamport clock from storage", {log::field("clock", clock)});
  return clock;
}

void Velkor::restore_seen_ids(protocol::LaunchDeleteBudget& pool) {
  protocol::DeleteShare share = pool.take_whole_remaining(true);
  auto read = read_protocol_state_record(reliability::kDedupSeenCategory, reliability::kDedupSeenKey, &share);
  if (!read || !read->present()) return;
  const Bytes& value = *read->value();
  auto record = reliability::DedupSeenRecord::from_json(as_text(value));
  auto drop = [&](std::string message, log::Field field) {
    log::warn(kStorageLogTarget, std::move(message), {std::move(field)});
    if (share.admit()) (void)storage_->state->delete_record(reliability::kDedupSeenCategory, reliability::kDedupSeenKey);
  };
  if (!record) return drop("Dropping corrupted deduplicator seen set", log::field("error", record.error().display()));
  if (record->version != reliability::kDedupSeenRecordVersion) {
    return drop("Dropping deduplicator seen set with an unknown record version",
                log::field("version", std::uint64_t{record->version}));
  }
  const std::uint64_t imported = deduplicator_->import_seen(record->entries, clock_->now_unix_nanos());
  if (imported > 0) {
    log::debug(kStorageLogTarget, "Restored deduplicator seen set from storage",
               {log::field("imported", imported), log::field("listed", std::uint64_t{record->entries.size()})});
  }
  storage_->dedup_persisted_at = clock_->now_monotonic();
}

void Velkor::emit_or_hold_restore_events(std::vector<ProtocolEvent> events) {
  // The run state cannot change while the protocol lock is held, so each
  // event takes the same road.
  for (ProtocolEvent& event : events) emit_or_defer_event(std::move(event));
}

}  // namespace velkor::engine
