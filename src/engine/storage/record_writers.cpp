// The single-record writers and clearers the rest of the engine calls, and
// the flush when the engine is released. Without protocol-state storage
// each of them succeeds doing nothing. Failures are logged, never thrown.
#include <fmt/format.h>

#include "engine/storage/engine_storage.h"
#include "datastore/data_store.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "platform/codec/byte_io.h"
#include "platform/log/log.h"
#include "protocol/session/welcome_lifecycle_record.h"
#include "reliability/dedup_seen_record.h"
#include "reliability/deduplicator.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Key id of the categories that hold a single record. The clock and the watermark share it without
// clashing because their categories differ.
constexpr std::string_view kCurrent = "current";

// Eight bytes, lowest first: 258 becomes 02 01 00 00 00 00 00 00. A reader has to use the same
// order.
Bytes u64_le(std::uint64_t value) { return platform::codec::ByteWriter().u64_le(value).take(); }

}  // namespace

// Without storage the write succeeds doing nothing, so the 64-tick rhythm
// is kept either way.
void Velkor::persist_lamport_clock(std::uint64_t clock) {
  if (!storage_->state) {
    storage_->last_persisted_lamport = clock;
    return;
  }
  if (auto stored = store_protocol_state("lamport_clock", kCurrent, u64_le(clock)); !stored) {
    log::warn(kStorageLogTarget, "Failed to persist Lamport clock", {log::field("error", stored.error().display())});
    // The mark stays where it was, so the distance is still large enough and the next
    // maybe_persist_lamport_clock call tries again.
    return;
  }
  storage_->last_persisted_lamport = clock;
}

std::uint64_t Velkor::lamport_persisted() const { return storage_->last_persisted_lamport; }

// With the mark at 100, clock 163 is 63 ticks on and writes nothing, while 164 is 64 on and
// writes. The wrapping subtraction keeps the count right when the clock passes its maximum. A
// clock below the mark wraps to a huge distance and is written at once.
void Velkor::maybe_persist_lamport_clock(std::uint64_t clock) {
  if (wrapping_sub(clock, storage_->last_persisted_lamport) >= kLamportPersistStep) persist_lamport_clock(clock);
}

// The sign survives as two's complement: -1 is stored as eight FF bytes, and a reader must cast
// back to signed. Unlike the Lamport mark, last_persisted_watermark does not move when there is no
// storage.
void Velkor::persist_nostr_watermark(std::int64_t watermark) {
  if (!storage_->state) return;
  if (auto stored = store_protocol_state("nostr_watermark", kCurrent, u64_le(static_cast<std::uint64_t>(watermark)));
      !stored) {
    log::warn(kStorageLogTarget, "Failed to persist Nostr receive watermark", {log::field("error", stored.error().display())});
    return;
  }
  storage_->last_persisted_watermark = watermark;
}

void Velkor::persist_dedup_seen_ids() {
  if (!storage_->state) return;
  // Exports at most kDedupSeenPersistLimit entries and writes them as one record, so each write
  // replaces the whole stored set.
  const reliability::DedupSeenRecord record{.entries =
                                                deduplicator_->export_seen(reliability::kDedupSeenPersistLimit)};
  const std::string json = record.to_json();
  if (auto stored = store_protocol_state(reliability::kDedupSeenCategory, reliability::kDedupSeenKey, as_bytes(json));
      !stored) {
    // The count stays, so a later tick writes again.
    log::warn(kStorageLogTarget, "Failed to persist deduplicator seen set", {log::field("error", stored.error().display())});
    return;
  }
  // Count and time are reset only after a successful write, since persist_dedup_if_due decides
  // from these two.
  dedup_dirty_count_ = 0;
  storage_->dedup_persisted_at = clock_->now_monotonic();
}

// Saturates because a wrap to 0 would read as nothing to write and hold back the next flush.
void Velkor::note_seen_id_recorded() { dedup_dirty_count_ = saturating_add(dedup_dirty_count_, std::uint32_t{1}); }

// Writes when more than kDedupPersistCount ids are new, or when at least one is new and the
// interval has passed. With none new it returns first, so an idle engine does not rewrite the same
// set.
void Velkor::persist_dedup_if_due() {
  if (dedup_dirty_count_ == 0) return;
  const bool many = dedup_dirty_count_ > kDedupPersistCount;
  const bool stale = clock_->now_monotonic().millis_since(storage_->dedup_persisted_at) >= kDedupPersistIntervalMs;
  if (many || stale) persist_dedup_seen_ids();
}

// The error goes back to the caller and is not logged here, unlike in the clock and watermark
// writers, so a caller that ignores the result loses the failure.
std::expected<void, ProtocolError> Velkor::persist_welcome_lifecycle(const protocol::WelcomeLifecycleRecord& record) {
  if (!storage_->state) return {};
  const std::string json = record.to_json();
  if (auto stored = store_protocol_state(protocol::kWelcomeLifecycleCategory, record.peer_id, as_bytes(json));
      !stored) {
    return std::unexpected(ProtocolError::internal(
        fmt::format("Failed to persist welcome lifecycle for {}: {}", record.peer_id, stored.error().display())));
  }
  return {};
}

std::expected<void, ProtocolError> Velkor::clear_welcome_lifecycle(std::string_view peer_id) {
  if (!storage_->state) return {};
  if (auto deleted = storage_->state->delete_record(protocol::kWelcomeLifecycleCategory, peer_id); !deleted) {
    return std::unexpected(ProtocolError::internal(
        fmt::format("Failed to clear welcome lifecycle for {}: {}", peer_id, deleted.error().display())));
  }
  return {};
}

// Works on the category with one record per message. The older per-recipient queues are a
// different category and are cleared by clear_legacy_pending_queue.
void Velkor::clear_pending_message_record(std::string_view message_id) {
  if (!storage_->state) return;
  if (auto deleted = storage_->state->delete_record("pending_message_entries", message_id); !deleted) {
    log::warn(kStorageLogTarget, "Failed to clear persisted pending message",
              {log::field("message_id", message_id), log::field("error", deleted.error().display())});
  }
}

void Velkor::clear_pending_decrypt_record(std::string_view message_id) {
  if (!storage_->state) return;
  if (auto deleted = storage_->state->delete_record("pending_decrypt_entries", message_id); !deleted) {
    log::warn(kStorageLogTarget, "Failed to clear persisted pending decryption entry",
              {log::field("message_id", message_id), log::field("error", deleted.error().display())});
  }
}

// Nothing may escape a noexcept function, or the process ends, hence the two handlers. A storage
// error that is only returned is logged by its writer and the next step still runs; an exception
// skips the steps after it.
void Velkor::flush_protocol_state_on_release() noexcept {
  try {
    // Written whatever the distance from the mark, so the last ticks short of a full step are
    // stored too.
    persist_lamport_clock(lamport_clock_);
    persist_moved_nostr_watermark();
    if (dedup_dirty_count_ != 0) persist_dedup_seen_ids();
    (void)data_->flush_all_documents();
  } catch (const std::exception& failure) {
    log::warn(kStorageLogTarget, "Failed to flush protocol state on release", {log::field("error", failure.what())});
  } catch (...) {
    log::warn(kStorageLogTarget, "Failed to flush protocol state on release");
  }
}

}  // namespace velkor::engine
