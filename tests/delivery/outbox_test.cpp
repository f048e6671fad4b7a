/*
 * Runs the outbox on a hand-moved clock against a store that only records calls, so the tests can
 * count writes and deletes as well as look at entries. A message enters unsent or with its first
 * send, is updated by later sends and carries, and leaves through removal. Ordinary messages and
 * file chunks are held apart, each with its own capacity, and only ordinary ones reach the store.
 * Resend records wait beside the entries until a new entry takes them in.
 */
#include "delivery/outbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace velkor::delivery {
namespace {

using core::ContentType;
using core::Message;
using protocol::TransportType;

// Remembers every write and delete the outbox asks of the store.
struct RecordingPersistence final : OutboxPersistence {
  // Keeps a copy of the entry as it was at the time of the write, so later changes to the live
  // entry don't alter what the tests see as stored.
  void persist_entry(const OutboxEntry& entry) override { persisted.push_back(entry); }
  void delete_entry(const Uuid& message_id) override { deleted.push_back(message_id); }
  std::vector<OutboxEntry> persisted;
  std::vector<Uuid> deleted;
};

// Writes the number into the last eight bytes, highest byte first: 258 gives 1 in byte 14 and 2 in
// byte 15. Different numbers therefore give different ids.
Uuid id_n(std::uint64_t n) {
  Uuid id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return id;
}

// The id follows from the number alone, so building the same number again names the same entry.
Message message_n(std::uint64_t n, ContentType type = ContentType::Text) {
  Message m;
  m.id = id_n(n);
  m.sender = "alice";
  m.recipient = "bob";
  m.content = "hello " + std::to_string(n);
  m.content_type = type;
  return m;
}

ResendRecord record_of(std::string plaintext) {
  ResendRecord record;
  record.plaintext = std::move(plaintext);
  return record;
}

struct OutboxFixture {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  std::shared_ptr<RecordingPersistence> store = std::make_shared<RecordingPersistence>();
  // Built from the clock and the store, which therefore have to be declared above it: members are
  // initialised in order of declaration.
  Outbox outbox{clock, store};
};

TEST(Outbox, UpsertCreatesOnceAndLaterUpdatesWithoutWriting) {
  OutboxFixture f;
  const Message m = message_n(1);
  f.outbox.upsert(m, TransportType::Ble, 1);
  const std::int64_t first = f.clock->now_unix_nanos();
  ASSERT_EQ(f.store->persisted.size(), 1U);
  EXPECT_EQ(f.store->persisted[0].attempt_count, 1U);

  f.clock->advance_secs(5);
  // A repeat send changes the live entry's last time, attempt count and transport, but keeps the
  // first send time and writes nothing, so the stored record still shows attempt 1.
  f.outbox.upsert(m, TransportType::Internet, 2);
  const OutboxEntry* entry = f.outbox.find(m.id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->first_sent_at, first);
  EXPECT_EQ(entry->last_sent_at, f.clock->now_unix_nanos());
  EXPECT_EQ(entry->attempt_count, 2U);
  EXPECT_EQ(entry->last_transport, TransportType::Internet);
  EXPECT_EQ(f.store->persisted.size(), 1U);
}

TEST(Outbox, MessagesWithoutAckNeverGetAnEntry) {
  OutboxFixture f;
  Message m = message_n(1);
  // With no acknowledgement expected nothing would ever clear the entry, so neither way in creates
  // one.
  m.requires_ack = false;
  f.outbox.upsert(m, TransportType::Ble, 1);
  f.outbox.insert_unsent(m);
  EXPECT_EQ(f.outbox.size(), 0U);
  EXPECT_FALSE(f.outbox.capacity_victim(m).has_value());
  EXPECT_TRUE(f.store->persisted.empty());
}

TEST(Outbox, UnsentEntryGetsItsFirstSendTimeFromTheNextUpsert) {
  OutboxFixture f;
  const Message m = message_n(1);
  // An unsent entry is stored at once, with no attempts and no transport.
  f.outbox.insert_unsent(m);
  const OutboxEntry* entry = f.outbox.find(m.id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->attempt_count, 0U);
  EXPECT_FALSE(entry->last_transport.has_value());
  ASSERT_EQ(f.store->persisted.size(), 1U);

  f.clock->advance_secs(30);
  f.outbox.upsert(m, TransportType::WifiDirect, 1);
  entry = f.outbox.find(m.id);
  // The first send time is that of the send, 30 seconds after the entry was made, and not the time
  // it began to wait.
  EXPECT_EQ(entry->first_sent_at, f.clock->now_unix_nanos());
  EXPECT_EQ(entry->attempt_count, 1U);
  // Written again once: the record now says a link took it.
  ASSERT_EQ(f.store->persisted.size(), 2U);
  EXPECT_FALSE(f.store->persisted[0].taken_by_a_link);
  EXPECT_TRUE(f.store->persisted[1].taken_by_a_link);
}

// The record says a link took the message from the first time one did
// (for its recipient or for a neighbour to carry), written once whatever
// came before: a record stored ahead that said so already, one that said
// not, or an entry that waited.
TEST(Outbox, TheFirstTakeByALinkIsWrittenOnce) {
  struct Row {
    const char* name;
    std::optional<bool> stored_ahead;  // what a record written ahead said
    bool waited;                       // the entry was made unsent first
    bool carried;                      // a neighbour took it, not the recipient's link
    std::size_t writes;
  };
  // A write happens whenever the stored record would otherwise say something different. Stored as
  // taken and then waiting costs two: one to say untaken, one to say taken again. Stored as
  // untaken and then waiting costs one, as the record is already right until the link takes it.
  const Row rows[] = {
      {"new entry", std::nullopt, false, false, 1},
      {"stored ahead as taken", true, false, false, 0},
      {"stored ahead as taken, waited", true, true, false, 2},
      {"stored ahead as untaken, waited", false, true, false, 1},
      {"waited", std::nullopt, true, false, 2},
      {"waited, carried", std::nullopt, true, true, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OutboxFixture f;
    const Message m = message_n(1);
    if (row.stored_ahead) f.outbox.note_stored_ahead(m.id, *row.stored_ahead);
    if (row.waited) f.outbox.insert_unsent(m);
    // The answer comes from the entry and not from the note about the stored record, so it is
    // false even in the row stored as taken with no entry yet.
    EXPECT_EQ(f.outbox.taken_by_a_link(m.id), false);
    if (row.carried) {
      f.outbox.note_carried(m.id);
    } else {
      f.outbox.upsert(m, TransportType::Ble, 1);
    }
    EXPECT_TRUE(f.outbox.taken_by_a_link(m.id));
    // Later sends and carries write nothing more.
    f.outbox.upsert(m, TransportType::Ble, 2);
    f.outbox.note_carried(m.id);
    EXPECT_EQ(f.store->persisted.size(), row.writes);
    // The row that expects no writes has no last record to look at.
    if (!f.store->persisted.empty()) {
      EXPECT_TRUE(f.store->persisted.back().taken_by_a_link);
    }
  }
  OutboxFixture f;
  const Message chunk = message_n(2, ContentType::FileChunk);
  f.outbox.insert_unsent(chunk);
  // A chunk remembers the take in memory only; nothing is written for it.
  f.outbox.note_carried(chunk.id);
  EXPECT_TRUE(f.outbox.taken_by_a_link(chunk.id));
  EXPECT_TRUE(f.store->persisted.empty());
  EXPECT_FALSE(f.outbox.taken_by_a_link(id_n(3)));
}

TEST(Outbox, ResendRecordMovesIntoTheNextNewEntryOnly) {
  OutboxFixture f;
  const Message fresh = message_n(1);
  f.outbox.insert_resend_record(fresh.id, record_of("first"));
  // A second record for the same id replaces the first, so the new entry gets "typed".
  f.outbox.insert_resend_record(fresh.id, record_of("typed"));
  f.outbox.upsert(fresh, TransportType::Ble, 1);
  ASSERT_NE(f.outbox.find(fresh.id), nullptr);
  ASSERT_TRUE(f.outbox.find(fresh.id)->resend.has_value());
  EXPECT_EQ(f.outbox.find(fresh.id)->resend->plaintext, "typed");
  // Creating the entry moved the record out of the waiting place, so none is left behind.
  EXPECT_EQ(f.outbox.resend_record_count(), 0U);

  // A record handed in after the entry exists is discarded by the next upsert.
  f.outbox.insert_resend_record(fresh.id, record_of("late"));
  f.outbox.upsert(fresh, TransportType::Ble, 2);
  EXPECT_EQ(f.outbox.find(fresh.id)->resend->plaintext, "typed");
  EXPECT_EQ(f.outbox.resend_record_count(), 0U);

  // A chunk never takes a record; it is dropped all the same.
  const Message chunk = message_n(2, ContentType::FileChunk);
  f.outbox.insert_resend_record(chunk.id, record_of("chunk"));
  EXPECT_FALSE(f.outbox.take_resend_record(chunk, true).has_value());
  EXPECT_EQ(f.outbox.resend_record_count(), 0U);
}

TEST(Outbox, FullOutboxNamesTheLeastRecentlySentEntry) {
  OutboxFixture f;
  for (std::uint64_t n = 0; n < kOutboxCapacity; ++n) {
    f.outbox.upsert(message_n(n), TransportType::Ble, 1);
    // Gives each entry its own last send time, so exactly one is the oldest.
    f.clock->advance_millis(1);
  }
  // Entry 0 is sent again, so entry 1 becomes the least recently sent.
  f.outbox.upsert(message_n(0), TransportType::Ble, 2);
  // The call only names the entry to give up. A message that is already held needs no extra room,
  // so it names none.
  EXPECT_EQ(f.outbox.capacity_victim(message_n(kOutboxCapacity)), id_n(1));
  EXPECT_FALSE(f.outbox.capacity_victim(message_n(7)).has_value());  // already held
  // The chunk outbox has room of its own.
  EXPECT_FALSE(f.outbox.capacity_victim(message_n(9999, ContentType::FileChunk)).has_value());
}

TEST(Outbox, ChunkEntriesAreBoundedAndNeverPersisted) {
  OutboxFixture f;
  for (std::uint64_t n = 0; n < kChunkOutboxCapacity; ++n) {
    f.outbox.insert_unsent(message_n(n, ContentType::FileChunk));
    f.clock->advance_millis(1);
  }
  EXPECT_EQ(f.outbox.chunk_size(), kChunkOutboxCapacity);
  EXPECT_EQ(f.outbox.size(), 0U);
  EXPECT_TRUE(f.store->persisted.empty());
  // These chunks were never sent, so the one put in earliest is named. Message 500 has to be new
  // for this, which holds only while kChunkOutboxCapacity is at most 500.
  EXPECT_EQ(f.outbox.capacity_victim(message_n(500, ContentType::FileChunk)), id_n(0));
  ASSERT_TRUE(f.outbox.remove(id_n(0)).has_value());
  // Chunks were never stored, so removing one must not ask the store for a delete.
  EXPECT_TRUE(f.store->deleted.empty());
}

TEST(Outbox, RemoveEmptiesEveryPlaceAndDeletesTheStoredRecord) {
  OutboxFixture f;
  const Message m = message_n(1);
  f.outbox.insert_unsent(m);
  // The entry already exists, so this record stays in the waiting place, and removal has to clear
  // it there too.
  f.outbox.insert_resend_record(m.id, record_of("x"));
  const std::optional<OutboxEntry> removed = f.outbox.remove(m.id);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->message, m);
  EXPECT_EQ(f.outbox.size(), 0U);
  EXPECT_EQ(f.outbox.resend_record_count(), 0U);
  EXPECT_EQ(f.store->deleted, std::vector<Uuid>{m.id});
  EXPECT_FALSE(f.outbox.remove(m.id).has_value());
}

TEST(Outbox, WorksWithoutPersistence) {
  auto clock = std::make_shared<platform::time::ManualClock>();
  // A null store is allowed: creating and removing entries then work in memory alone.
  Outbox outbox{clock, nullptr};
  outbox.upsert(message_n(1), TransportType::Ble, 1);
  EXPECT_TRUE(outbox.remove(id_n(1)).has_value());
}

TEST(Outbox, RelayPushedMarkIsPersistedOnceAndOnlyForOrdinaryEntries) {
  OutboxFixture f;
  const Message m = message_n(1);
  const Message chunk = message_n(2, ContentType::FileChunk);
  f.outbox.upsert(m, TransportType::Internet, 1);
  f.outbox.upsert(chunk, TransportType::Internet, 1);
  ASSERT_EQ(f.store->persisted.size(), 1U);
  EXPECT_TRUE(f.outbox.mark_relay_pushed(m.id));
  // Marking again still returns true, since the entry is held and marked, but causes no second
  // write.
  EXPECT_TRUE(f.outbox.mark_relay_pushed(m.id));
  ASSERT_EQ(f.store->persisted.size(), 2U);
  EXPECT_TRUE(f.store->persisted[1].relay_pushed);
  EXPECT_TRUE(f.outbox.find(m.id)->relay_pushed);
  // False means no ordinary entry was marked, both for a chunk and for an unknown id.
  EXPECT_FALSE(f.outbox.mark_relay_pushed(chunk.id));
  EXPECT_FALSE(f.outbox.find_chunk(chunk.id)->relay_pushed);
  EXPECT_FALSE(f.outbox.mark_relay_pushed(id_n(3)));
  EXPECT_EQ(f.store->persisted.size(), 2U);
}

TEST(Outbox, RecipientsAreThoseOfOrdinaryEntries) {
  OutboxFixture f;
  Message chunk = message_n(2, ContentType::FileChunk);
  // Only the chunk is addressed to carol, so her name would show up if chunks were counted.
  chunk.recipient = "carol";
  f.outbox.upsert(message_n(1), TransportType::Internet, 1);
  f.outbox.upsert(chunk, TransportType::Internet, 1);
  EXPECT_EQ(f.outbox.recipients(), (std::set<std::string, std::less<>>{"bob"}));
  f.outbox.remove(id_n(1));
  EXPECT_TRUE(f.outbox.recipients().empty());
}

}  // namespace
}  // namespace velkor::delivery
