// The Nostr state kept through the protocol-state storage: the link's
// receive watermark (restored at start-up, written back once it has moved
// 300 s of event time), the key-package publication slots and the
// directory claim. A record that cannot be used is logged and the engine
// starts fresh; none of these ever fails an initialisation.
#include "engine/storage/engine_storage.h"
#include "engine/storage/nostr_records.h"
#include "engine/velkor.h"
#include "platform/base/arith.h"
#include "platform/codec/byte_io.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "transport/nostr_link/nostr_transport.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kWatermarkCategory = "nostr_watermark";
constexpr std::string_view kCurrentRecord = "current";
// The stored watermark may lag the live one by less than this much event time.
constexpr std::int64_t kWatermarkPersistStepSecs = 300;

// An absent value is logged as "none", which keeps it apart from a real watermark of 0.
log::Field seconds_field(std::string name, std::optional<std::int64_t> value) {
  return log::field(std::move(name), value ? std::to_string(*value) : std::string("none"));
}

}  // namespace

// Needs both the state storage and a registered Nostr transport. On a read error or a value of the
// wrong size it returns before touching the link, whose own mark stays as it was.
void Velkor::restore_nostr_watermark() {
  if (!storage_->state) return;
  const std::shared_ptr<transport::Transport> registered = transports_->get_transport(protocol::TransportType::Nostr);
  if (!registered) return;
  auto read = read_protocol_state_record(kWatermarkCategory, kCurrentRecord, nullptr);
  if (!read) {
    log::warn(kStorageLogTarget,
              "Failed to read the Nostr receive watermark; this launch falls back to the first-run backfill window",
              {log::field("error", read.error().display())});
    return;
  }
  if (!read->present()) return;
  const Bytes& value = *read->value();
  // The exact size is what allows the result of u64_le to be dereferenced below without a check.
  if (value.size() != 8) {
    log::warn(kStorageLogTarget, "Corrupted Nostr receive watermark in storage (expected 8 bytes), starting fresh",
              {log::field("len", std::uint64_t{value.size()})});
    return;
  }
  platform::codec::ByteReader reader(value);
  // Little-endian: the bytes 2C 01 followed by six zeros give 300. The cast brings back the signed
  // value.
  const auto stored = static_cast<std::int64_t>(*reader.u64_le());
  auto* link = registered->as_any<transport::NostrTransport>();
  // The return value is ignored because the link may already be further on; reading the mark back
  // afterwards covers both cases.
  if (link != nullptr) (void)link->advance_receive_watermark(stored);
  std::optional<std::int64_t> live;
  if (link != nullptr) live = link->receive_watermark();
  // The stored value is recorded as persisted, not the live one, since that is what the disk
  // holds. With 1000 stored and 1500 live, the next accepted advance is already 300 s ahead and
  // gets written.
  if (live && *live >= stored) {
    storage_->last_persisted_watermark = stored;
    log::debug(kStorageLogTarget, "Restored Nostr receive watermark from storage",
               {seconds_field("watermark", stored), seconds_field("live", live)});
    return;
  }
  // Also reached when the transport is not a NostrTransport. With no persisted mark,
  // note_nostr_event_time skips the step test, so the next accepted event replaces the refused
  // record at once.
  storage_->last_persisted_watermark.reset();
  log::warn(kStorageLogTarget,
            "Refused a future-dated Nostr receive watermark from storage; keeping the live mark and rewriting on the "
            "next accepted event",
            {seconds_field("watermark", stored), seconds_field("live", live)});
}

// An event that does not advance the link's mark ends here, so older or refused times cause no
// write.
void Velkor::note_nostr_event_time(std::int64_t created_at) {
  const std::shared_ptr<transport::NostrTransport> link = transports_->nostr_link();
  if (!link || !link->advance_receive_watermark(created_at)) return;
  const std::optional<std::int64_t> live = link->receive_watermark();
  if (!live) return;
  const std::optional<std::int64_t>& persisted = storage_->last_persisted_watermark;
  // With 1000 persisted, a live mark of 1299 is not written and one of 1300 is. The saturating
  // subtraction keeps extreme values from overflowing.
  if (persisted && saturating_sub(*live, *persisted) < kWatermarkPersistStepSecs) return;
  persist_nostr_watermark(*live);
}

// Has no 300 s step: a live mark that differs at all from the persisted one is written, which
// catches up on the lag note_nostr_event_time allows. An empty persisted mark counts as different.
void Velkor::persist_moved_nostr_watermark() {
  const std::shared_ptr<transport::NostrTransport> link = transports_->nostr_link();
  if (!link) return;
  const std::optional<std::int64_t> live = link->receive_watermark();
  if (live && live != storage_->last_persisted_watermark) persist_nostr_watermark(*live);
}

// The slots in memory are replaced only after the whole record has parsed, so each early return
// leaves them as they were.
void Velkor::restore_publication_slots() {
  auto read = read_protocol_state_record(kSlotsCategory, kCurrentRecord, nullptr);
  if (!read) {
    log::warn(kStorageLogTarget, "Failed to read Nostr publication slots; starting fresh",
              {log::field("error", read.error().display())});
    return;
  }
  if (!read->present()) return;
  auto slots = read_publication_slots(as_text(*read->value()));
  if (!slots) {
    log::warn(kStorageLogTarget, "Corrupted Nostr publication slots; starting fresh",
              {log::field("error", slots.error().display())});
    return;
  }
  // Keeps the first five in stored order: of seven slots, the sixth and seventh go. The stored
  // record is not rewritten here.
  if (slots->size() > kMaxPublicationSlots) slots->resize(kMaxPublicationSlots);
  storage_->publication_slots = std::move(*slots);
  log::debug(kStorageLogTarget, "Restored Nostr publication slots",
             {log::field("slots", std::uint64_t{storage_->publication_slots.size()})});
}

void Velkor::restore_discovery_claim() {
  auto read = read_protocol_state_record(kClaimCategory, kCurrentRecord, nullptr);
  if (!read) {
    log::warn(kStorageLogTarget, "Failed to read the Nostr discovery claim; starting fresh",
              {log::field("error", read.error().display())});
    return;
  }
  if (!read->present()) return;
  auto claim = read_discovery_claim(as_text(*read->value()));
  if (!claim) {
    log::warn(kStorageLogTarget, "Corrupted Nostr discovery claim; starting fresh",
              {log::field("error", claim.error().display())});
    return;
  }
  // The record carries no published flag, so the claim counts as not yet published in this launch.
  storage_->discovery_claim =
      DiscoveryClaim{.claim = std::move(claim->claim), .retracting = std::move(claim->retracting), .published = false};
}

// The accessor returns a reference into storage_, so what a caller sees changes when a restore
// replaces the slots.
const std::vector<NostrPublicationSlot>& Velkor::publication_slots() const { return storage_->publication_slots; }

const DiscoveryClaim& Velkor::discovery_claim() const { return storage_->discovery_claim; }

}  // namespace velkor::engine
