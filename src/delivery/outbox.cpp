/*
 * Tracks outbound messages in memory and mirrors the ordinary ones to an optional persistence. A
 * message enters through insert_unsent, upsert or restore_entry and stays until remove. Its
 * content type picks one of two maps, and file chunks are never written out. A resend record
 * handed in early waits in its own map until the entry is made. Inserting never evicts, so room
 * has to be made beforehand with capacity_victim and remove.
 */
#include "delivery/outbox.h"

#include <tuple>
#include <utility>

#include "delivery/outbox_record.h"

namespace velkor::delivery {

bool sent_before(const core::Message& a, const core::Message& b) {
  // Compares field by field, so clock 5 at time 900 comes before clock 6 at time 100; the id
  // settles full ties.
  return std::tie(a.lamport_clock, a.timestamp, a.id) < std::tie(b.lamport_clock, b.timestamp, b.id);
}

Outbox::Outbox(std::shared_ptr<const platform::time::Clock> clock, std::shared_ptr<OutboxPersistence> persistence)
    : clock_(std::move(clock)), persistence_(std::move(persistence)) {}

std::map<Uuid, OutboxEntry>& Outbox::map_for(const core::Message& message) {
  return is_chunk(message) ? chunk_entries_ : entries_;
}

void Outbox::persist(const OutboxEntry& entry) {
  // The note is used up by this call whether or not it matches. Noted true with a taken entry
  // skips the write; noted false with a taken entry writes, because the stored record is out of
  // date.
  if (auto ahead = stored_ahead_.extract(entry.message.id); !ahead.empty() && ahead.mapped() == entry.taken_by_a_link) {
    return;
  }
  if (persistence_) persistence_->persist_entry(entry);
}

void Outbox::note_taken(OutboxEntry& entry, bool chunk) {
  // The exchange comes first so that a chunk's flag is set too; only the write is skipped for
  // chunks and for entries already taken.
  if (std::exchange(entry.taken_by_a_link, true) || chunk) return;
  persist(entry);
}

void Outbox::insert_resend_record(const Uuid& message_id, ResendRecord record) {
  resend_records_.insert_or_assign(message_id, std::move(record));
}

std::optional<ResendRecord> Outbox::take_resend_record(const core::Message& message, bool chunk) {
  // Extracting before the checks drops the record even when nothing is returned, so none lingers
  // for a chunk or an existing entry.
  auto node = resend_records_.extract(message.id);
  if (node.empty() || chunk || entries_.contains(message.id)) return std::nullopt;
  return std::move(node.mapped());
}

void Outbox::upsert(const core::Message& message, protocol::TransportType transport, std::uint32_t attempts) {
  if (!message.requires_ack) return;
  const std::int64_t now = clock_->now_unix_nanos();
  const bool chunk = is_chunk(message);
  std::map<Uuid, OutboxEntry>& map = map_for(message);
  // Has to run before try_emplace: once the entry exists, take_resend_record finds the id in
  // entries_ and returns nothing.
  std::optional<ResendRecord> record = take_resend_record(message, chunk);
  auto [it, created] = map.try_emplace(message.id);
  OutboxEntry& entry = it->second;
  if (created) {
    entry.resend = std::move(record);
    entry.first_sent_at = now;
  }
  entry.message = message;
  // Tests the old count, so it has to precede the assignment below. An entry inserted at 100 and
  // first accepted at 250 gets 250; a second send at 400 moves only last_sent_at.
  if (entry.attempt_count == 0) entry.first_sent_at = now;
  entry.attempt_count = attempts;
  entry.last_sent_at = now;
  entry.last_transport = transport;
  // Written when made, and once more when a link first takes what waited.
  if (created) {
    // Set before persist, which compares this flag with the note left by note_stored_ahead and
    // also stores it.
    entry.taken_by_a_link = true;
    if (!chunk) persist(entry);
  } else {
    note_taken(entry, chunk);
  }
}

std::optional<Uuid> Outbox::capacity_victim(const core::Message& message) const {
  if (!message.requires_ack) return std::nullopt;
  const bool chunk = is_chunk(message);
  const std::map<Uuid, OutboxEntry>& map = chunk ? chunk_entries_ : entries_;
  const std::size_t capacity = chunk ? kChunkOutboxCapacity : kOutboxCapacity;
  // No eviction is needed when the id already has an entry, since an update does not grow the map.
  // A new ordinary id gets a victim at 500 entries, not at 499.
  if (map.empty() || map.contains(message.id) || map.size() < capacity) return std::nullopt;
  auto victim = map.begin();
  for (auto it = map.begin(); it != map.end(); ++it) {
    // The strict comparison keeps the lowest id among entries with equal times.
    if (it->second.last_sent_at < victim->second.last_sent_at) victim = it;
  }
  return victim->first;
}

// last_sent_at starts at the present time although nothing was sent, so capacity_victim ranks a
// waiting entry by when it was made.
OutboxEntry Outbox::unsent(const core::Message& message, std::optional<ResendRecord> record) const {
  return OutboxEntry{.message = message,
                     .attempt_count = 0,
                     .first_sent_at = clock_->now_unix_nanos(),
                     .last_sent_at = clock_->now_unix_nanos(),
                     .last_transport = std::nullopt,
                     .relay_pushed = false,
                     .resend = std::move(record)};
}

OutboxEntry Outbox::unsent_entry(const core::Message& message) const {
  std::optional<ResendRecord> record;
  // Mirrors the conditions of take_resend_record but copies the record, leaving it for the real
  // insertion.
  if (!is_chunk(message) && !entries_.contains(message.id)) {
    if (auto it = resend_records_.find(message.id); it != resend_records_.end()) record = it->second;
  }
  return unsent(message, std::move(record));
}

void Outbox::insert_unsent(const core::Message& message) {
  if (!message.requires_ack) return;
  const bool chunk = is_chunk(message);
  std::optional<ResendRecord> record = take_resend_record(message, chunk);
  std::map<Uuid, OutboxEntry>& map = map_for(message);
  if (map.contains(message.id)) return;
  const OutboxEntry& stored = map.emplace(message.id, unsent(message, std::move(record))).first->second;
  if (!chunk) persist(stored);
}

std::optional<OutboxEntry> Outbox::remove(const Uuid& message_id) {
  resend_records_.erase(message_id);
  // A note left behind could make persist skip the write for a later entry with the same id.
  stored_ahead_.erase(message_id);
  if (auto node = entries_.extract(message_id); !node.empty()) {
    // Probes were never stored, so there is nothing to delete.
    if (persistence_ && !is_confirmation_probe(node.mapped().message)) persistence_->delete_entry(message_id);
    return std::move(node.mapped());
  }
  if (auto node = chunk_entries_.extract(message_id); !node.empty()) return std::move(node.mapped());
  return std::nullopt;
}

void Outbox::restore_entry(OutboxEntry entry) {
  // Copied out first because the next line moves the entry that holds it.
  const Uuid id = entry.message.id;
  entries_.insert_or_assign(id, std::move(entry));
}

void Outbox::note_carried(const Uuid& message_id) {
  if (auto it = entries_.find(message_id); it != entries_.end()) {
    note_taken(it->second, false);
  } else if (auto chunk = chunk_entries_.find(message_id); chunk != chunk_entries_.end()) {
    note_taken(chunk->second, true);
  }
}

bool Outbox::taken_by_a_link(const Uuid& message_id) const {
  const OutboxEntry* entry = find(message_id);
  if (entry == nullptr) entry = find_chunk(message_id);
  return entry != nullptr && entry->taken_by_a_link;
}

bool Outbox::mark_relay_pushed(const Uuid& message_id) {
  const auto it = entries_.find(message_id);
  if (it == entries_.end()) return false;
  // Repeated calls still return true but write only once.
  if (!std::exchange(it->second.relay_pushed, true)) persist(it->second);
  return true;
}

std::set<std::string, std::less<>> Outbox::recipients() const {
  std::set<std::string, std::less<>> recipients;
  for (const auto& [id, entry] : entries_) recipients.insert(entry.message.recipient);
  return recipients;
}

const OutboxEntry* Outbox::find(const Uuid& message_id) const {
  // The pointer stays valid while other entries come and go, as std::map nodes do not move, but
  // not after this one is removed.
  auto it = entries_.find(message_id);
  return it == entries_.end() ? nullptr : &it->second;
}

const OutboxEntry* Outbox::find_chunk(const Uuid& message_id) const {
  auto it = chunk_entries_.find(message_id);
  return it == chunk_entries_.end() ? nullptr : &it->second;
}

const ResendRecord* Outbox::resend_record_for(const Uuid& message_id) const {
  // An entry without a record does not end the search: one handed in after the entry was made is
  // still in the record map.
  if (const OutboxEntry* entry = find(message_id); entry != nullptr && entry->resend) return &*entry->resend;
  auto it = resend_records_.find(message_id);
  return it == resend_records_.end() ? nullptr : &it->second;
}

}  // namespace velkor::delivery
