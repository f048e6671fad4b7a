// Outbox: the outbound messages that wait for their delivery
// acknowledgement (500 entries), the media-chunk messages doing the same
// (100, never persisted) and the resend records handed in before their
// message has an entry. Engine-free; not internally locked (the engine's
// protocol lock guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/message.h"
#include "delivery/resend_record.h"
#include "platform/codec/uuid.h"
#include "platform/time/clock.h"
#include "protocol/transport_type.h"

namespace velkor::delivery {

using platform::codec::Uuid;

inline constexpr std::size_t kOutboxCapacity = 500;
inline constexpr std::size_t kChunkOutboxCapacity = 100;

// Every member is persisted, in this order; the record is stored sealed
// because `resend` holds the content as typed.
struct OutboxEntry {
  core::Message message;  // the copy last handed to a transport
  std::uint32_t attempt_count = 0;  // 0 while no send was accepted
  std::int64_t first_sent_at = 0;   // wall-clock Unix nanoseconds
  std::int64_t last_sent_at = 0;    // wall-clock Unix nanoseconds
  std::optional<protocol::TransportType> last_transport;
  bool relay_pushed = false;
  std::optional<ResendRecord> resend;  // a sealed message's plaintext and options
  // A link took the message for transmission, for its recipient or for a
  // neighbour to carry, in this life or an earlier one.
  bool taken_by_a_link = false;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// Whether `a` was built before `b`, the order a flush sends in: the
// engine's Lamport clock grows with every message it builds and is stored
// with the message, so the order holds across restarts; the wall-clock
// time, then the id, order the rest.
bool sent_before(const core::Message& a, const core::Message& b);

// Where ordinary outbox entries are written; the outbox keeps working in
// memory whatever the outcome (the store logs its own failures).
class OutboxPersistence {
 public:
  virtual ~OutboxPersistence() = default;
  virtual void persist_entry(const OutboxEntry& entry) = 0;
  virtual void delete_entry(const Uuid& message_id) = 0;
};

class Outbox {
 public:
  // Without persistence nothing is written anywhere.
  Outbox(std::shared_ptr<const platform::time::Clock> clock, std::shared_ptr<OutboxPersistence> persistence);

  // Stores the record under the id, replacing any record stored there.
  void insert_resend_record(const Uuid& message_id, ResendRecord record);

  // Removes the id's resend record in every case; returns it only for a
  // non-chunk message that has no outbox entry yet.
  std::optional<ResendRecord> take_resend_record(const core::Message& message, bool is_chunk);

  // After a transport accepted the message (requires_ack only): creates the
  // entry (taking the resend record, persisting a new ordinary entry) or
  // updates the existing one without writing; `first_sent_at` is set when
  // the entry had no counted attempt yet.
  void upsert(const core::Message& message, protocol::TransportType transport, std::uint32_t attempts);

  // The entry to evict before `message` gets one: only when its map is full
  // and does not hold the id; the earliest `last_sent_at`, the first met
  // among equals. None for a message that does not ask for an ack.
  std::optional<Uuid> capacity_victim(const core::Message& message) const;

  // Creates the entry of a message not (yet) accepted by any transport:
  // attempt count 0, no transport; an existing entry stays as it is. The
  // resend record is taken either way.
  void insert_unsent(const core::Message& message);
  // The entry insert_unsent would create, with a copy of the resend record
  // handed in for the message; nothing changes.
  OutboxEntry unsent_entry(const core::Message& message) const;

  // Takes the id out of both maps and the resend-record map, deleting the
  // persisted record of an ordinary entry; returns the removed entry.
  std::optional<OutboxEntry> remove(const Uuid& message_id);

  // The engine stored the message's record itself before its first send,
  // saying whether a link was about to take it: the entry made for it next
  // writes nothing again when it says the same. Forgotten when the message
  // leaves.
  void note_stored_ahead(const Uuid& message_id, bool taken_by_a_link) {
    stored_ahead_.insert_or_assign(message_id, taken_by_a_link);
  }
  void forget_stored_ahead(const Uuid& message_id) { stored_ahead_.erase(message_id); }

  // Puts an entry read back from storage into the ordinary map, replacing
  // one with the same id; writes nothing.
  void restore_entry(OutboxEntry entry);

  // Sets the ordinary entry's `relay_pushed` flag, persisting the entry when
  // the flag was clear; false when the outbox holds no entry for the id.
  bool mark_relay_pushed(const Uuid& message_id);
  // A neighbour took a copy of the message to carry: its entry (ordinary or
  // file-chunk, if any) says a link took it, persisted the first time.
  void note_carried(const Uuid& message_id);
  // Whether a link took the message for transmission before: for the
  // recipient, or for a neighbour to carry; false without an entry.
  bool taken_by_a_link(const Uuid& message_id) const;

  // The recipients of the ordinary entries.
  std::set<std::string, std::less<>> recipients() const;

  const OutboxEntry* find(const Uuid& message_id) const;
  const OutboxEntry* find_chunk(const Uuid& message_id) const;
  // The message's resend record: from its entry, else from the record map.
  const ResendRecord* resend_record_for(const Uuid& message_id) const;

  // The ordinary and the file-chunk entries, by message id.
  const std::map<Uuid, OutboxEntry>& entries() const { return entries_; }
  const std::map<Uuid, OutboxEntry>& chunk_entries() const { return chunk_entries_; }
  std::size_t size() const { return entries_.size(); }
  std::size_t chunk_size() const { return chunk_entries_.size(); }
  std::size_t resend_record_count() const { return resend_records_.size(); }

 private:
  static bool is_chunk(const core::Message& message) { return message.content_type == core::ContentType::FileChunk; }
  std::map<Uuid, OutboxEntry>& map_for(const core::Message& message);
  // An entry no transport took yet: attempt count 0, no transport, now.
  OutboxEntry unsent(const core::Message& message, std::optional<ResendRecord> record) const;
  void persist(const OutboxEntry& entry);
  // The entry now says a link took it; persisted when it did not before.
  void note_taken(OutboxEntry& entry, bool chunk);

  std::shared_ptr<const platform::time::Clock> clock_;
  std::shared_ptr<OutboxPersistence> persistence_;
  std::map<Uuid, OutboxEntry> entries_;
  std::map<Uuid, OutboxEntry> chunk_entries_;
  std::map<Uuid, ResendRecord> resend_records_;
  std::map<Uuid, bool> stored_ahead_;  // id → whether the record says taken
};

}  // namespace velkor::delivery
