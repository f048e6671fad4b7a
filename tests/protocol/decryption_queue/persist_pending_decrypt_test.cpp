// Parking a message with its stored record and drop notices: the notice
// texts and events, the order of record deletes, events and the store, and
// what happens without storage or when storing fails.
#include "protocol/decryption_queue/persist_pending_decrypt.h"

#include <gtest/gtest.h>

#include <map>

#include "fixtures.h"
#include "protocol/decryption_queue/pending_decrypt_record.h"
#include "protocol/decryption_queue/pending_drop_notice.h"

namespace velkor::protocol {
namespace {

using testing::field;
using testing::queue_config;
using testing::records_named;
using E = ProtocolEvent;

// Text of the warning logged for a drop, used with records_named to pick those lines out of the
// capture. It differs from the reason text in the event: the drop reason is not part of the
// sentence but sits in a separate "reason" field.
constexpr std::string_view kEvictedLine =
    "Encrypted message evicted from pending queue; recoverable only if the sender resends";

TEST(PendingDropNoticeTest, ReasonTextsNameTheQueueReason) {
  core::Message chunk = testing::message_from("A", 1);
  chunk.content_type = core::ContentType::FileChunk;
  EXPECT_EQ(pending_drop_reason_text(chunk, "ttl_expired"),
            "encrypted media chunk evicted from pending queue (ttl_expired); its file transfer is stalled until the "
            "sender resends");
  // File is in this list on purpose: a file message gets the general wording, and the
  // stalled-transfer wording belongs to FileChunk.
  for (auto type : {core::ContentType::Text, core::ContentType::File, core::ContentType::Image}) {
    core::Message other = testing::message_from("A", 1);
    other.content_type = type;
    EXPECT_EQ(pending_drop_reason_text(other, "overflow_drop_newest"),
              "encrypted message evicted from pending queue (overflow_drop_newest); recoverable only if the sender "
              "resends");
  }
}

TEST(PendingDropNoticeTest, EachDropLogsAWarningAndAddsADecryptionFailedEvent) {
  core::Message chunk = testing::message_from("alice", 2);
  chunk.content_type = core::ContentType::FileChunk;
  // Fills in just the message and the reason, so the notices checked below must come from those
  // two; the rest of the entry keeps its defaults.
  auto dropped_as = [](core::Message message, DropReason reason) {
    DroppedPendingEntry d;
    d.entry.message = std::move(message);
    d.reason = reason;
    return d;
  };
  const std::vector<DroppedPendingEntry> dropped = {
      dropped_as(testing::message_from("alice", 1), DropReason::OverflowDropOldest),
      dropped_as(chunk, DropReason::TtlExpired),
  };
  // The capture has to exist before the notices are built, because building them is what writes
  // the warnings.
  platform::log::ScopedCapture capture;
  const auto events = pending_decrypt_drop_notices(dropped);

  // Both size and pointer are asserted rather than expected, since the lines below index into the
  // list and dereference the pointer.
  ASSERT_EQ(events.size(), 2U);
  const auto* first = events[0].get_if<E::MessageDecryptionFailed>();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->message_id, testing::numbered_id(1).to_string());
  EXPECT_EQ(first->sender, "alice");
  EXPECT_EQ(first->code, DecryptionFailureCode::PendingQueueDropped);
  // Compares the whole JSON text, which pins the field order and the spelling of the type and code
  // as well as the values.
  EXPECT_EQ(events[0].to_json(),
            R"({"type":"message_decryption_failed","message_id":"00000000-0000-0000-0000-000000000001",)"
            R"("sender":"alice","code":"PENDING_QUEUE_DROPPED","reason":"encrypted message evicted from pending )"
            R"(queue (overflow_drop_oldest); recoverable only if the sender resends"})");
  EXPECT_EQ(events[1].get_if<E::MessageDecryptionFailed>()->reason,
            "encrypted media chunk evicted from pending queue (ttl_expired); its file transfer is stalled until the "
            "sender resends");

  // The chunk and the text message log the same sentence, so one search finds both, in the order
  // of the dropped list; content_type and reason tell them apart.
  const auto lines = records_named(capture.sink(), kEvictedLine);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].level, platform::log::Level::Warn);
  EXPECT_EQ(field(lines[0], "sender"), "alice");
  EXPECT_EQ(field(lines[0], "message_id"), testing::numbered_id(1).to_string());
  EXPECT_EQ(field(lines[0], "content_type"), "text");
  EXPECT_EQ(field(lines[0], "reason"), "overflow_drop_oldest");
  EXPECT_EQ(field(lines[1], "content_type"), "file_chunk");
  EXPECT_EQ(field(lines[1], "reason"), "ttl_expired");
}

// Records every call in order.
class FakeEngine : public PendingDecryptPersistence {
 public:
  bool storage = true;
  // When set, a store attempt is still noted in calls but fails with this error and leaves records
  // untouched.
  std::optional<ProtocolError> store_error;
  // One list shared by clear, emit and store, so a test can compare the order across the three.
  // The storage query leaves no mark here.
  std::vector<std::string> calls;
  // Keeps the events themselves, since calls notes just the size of a batch.
  std::vector<std::vector<ProtocolEvent>> batches;
  // Values by key as they were stored. A clear is noted in calls but does not erase here, so a
  // cleared record can still be found in this map.
  std::map<std::string, std::string> records;

  bool has_protocol_state_storage() const override { return storage; }
  void clear_pending_decrypt_record(std::string_view message_id) override {
    calls.push_back("clear " + std::string(message_id));
  }
  void emit_event_batch(std::vector<ProtocolEvent> events) override {
    calls.push_back("emit " + std::to_string(events.size()));
    batches.push_back(std::move(events));
  }
  std::expected<void, ProtocolError> store_pending_decrypt_record(std::string_view key, std::string value) override {
    // Noted before the error check, so an empty calls list means that storing was not even
    // attempted.
    calls.push_back("store " + std::string(key));
    if (store_error) return std::unexpected(*store_error);
    records[std::string(key)] = std::move(value);
    return {};
  }
};

std::string id_text(std::uint64_t n) { return testing::numbered_id(n).to_string(); }

// Adds the fake engine to the queue fixture. Queue and engine live as long as the fixture, while
// the config is handed in with each call.
struct PersistFixture : testing::QueueFixture {
  FakeEngine engine;
  // The peer is used both as the queue's key and as the sender of the message. With a one-letter
  // peer and the default content of 1 byte, a message counts 7 bytes.
  void persist(const PendingQueueConfig& config, std::string_view peer, std::uint64_t n, std::size_t content = 1,
               std::optional<protocol::TransportType> via = protocol::TransportType::Ble) {
    persist_pending_decrypt(queue, config, engine, peer, testing::message_from(std::string(peer), n, content), via);
  }
};

TEST(PersistPendingDecryptTest, StoresTheAcceptedMessageUnderItsIdWithArrivalDetails) {
  PersistFixture f;
  f.persist(queue_config(5, 10, OverflowPolicy::DropOldest), "A", 1);
  f.persist(queue_config(5, 10, OverflowPolicy::DropOldest), "A", 2, 1, std::nullopt);
  // Nothing was dropped, so there is neither a clear nor an empty emit, just one store per
  // message.
  EXPECT_EQ(f.engine.calls, (std::vector<std::string>{"store " + id_text(1), "store " + id_text(2)}));
  ASSERT_EQ(f.queue.entries("A")->size(), 2U);
  // The queue entry holds the transport as a number: Ble becomes 1, and a missing transport
  // becomes kNoTransport.
  EXPECT_EQ(f.queue.entries("A")->at(0).received_via, 1U);
  EXPECT_EQ(f.queue.entries("A")->at(1).received_via, protocol::kNoTransport);

  auto first = PendingDecryptRecord::from_json(f.engine.records.at(id_text(1)));
  ASSERT_TRUE(first.has_value());
  // The time can be compared exactly because the test does not advance the clock between parking
  // and this check.
  EXPECT_EQ(*first, (PendingDecryptRecord{.version = 1,
                                          .peer_id = "A",
                                          .message = testing::message_from("A", 1),
                                          .first_received_at_ms = f.clock->now_unix_millis(),
                                          .received_via = protocol::TransportType::Ble}));
  EXPECT_TRUE(f.engine.records.at(id_text(1)).starts_with(R"({"version":1,)"));
  // A missing transport is written out as null at the end of the record; the field is not left
  // out.
  EXPECT_TRUE(f.engine.records.at(id_text(2)).ends_with(R"(,"received_via":null})"));
}

TEST(PersistPendingDecryptTest, RefusedMessageGetsItsNoticeAndNoRecord) {
  PersistFixture f;
  // Room for one message per peer, so the first fills the queue and the second is refused under
  // DropNewest.
  const auto config = queue_config(1, 10, OverflowPolicy::DropNewest);
  f.persist(config, "A", 1);
  f.engine.calls.clear();
  platform::log::ScopedCapture capture;
  f.persist(config, "A", 2);
  // No clear appears, because the refused message was turned away before it had a record.
  EXPECT_EQ(f.engine.calls, (std::vector<std::string>{"emit 1"}));
  const auto* event = f.engine.batches.at(0).at(0).get_if<E::MessageDecryptionFailed>();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->message_id, id_text(2));
  EXPECT_EQ(event->reason,
            "encrypted message evicted from pending queue (overflow_drop_newest); recoverable only if the sender "
            "resends");
  EXPECT_EQ(records_named(capture.sink(), kEvictedLine).size(), 1U);
  // The one record left is that of message 1, stored before the calls were cleared.
  EXPECT_EQ(f.engine.records.size(), 1U);
}

TEST(PersistPendingDecryptTest, EvictionsClearTheirRecordsThenNotifyInOneBatchBeforeTheNewRecord) {
  PersistFixture f;
  auto config = queue_config(10, 10, OverflowPolicy::DropOldest);
  // Messages 1 and 2 take 14 of the 20 bytes. The third has 6 + 8 = 14 bytes: with one eviction
  // the total would be 7 + 14 = 21, one byte too many, so the second has to go too.
  config.max_bytes_per_peer = 20;
  f.persist(config, "A", 1);  // 7 bytes each
  f.persist(config, "A", 2);
  f.engine.calls.clear();
  f.persist(config, "A", 3, 8);  // 14 bytes: both older ones must go
  // The order is the point here: old records are deleted first, both notices then go out in a
  // single batch, and the new record is written last.
  EXPECT_EQ(f.engine.calls,
            (std::vector<std::string>{"clear " + id_text(1), "clear " + id_text(2), "emit 2", "store " + id_text(3)}));
  const auto& batch = f.engine.batches.at(0);
  EXPECT_EQ(batch[0].get_if<E::MessageDecryptionFailed>()->message_id, id_text(1));
  EXPECT_EQ(batch[1].get_if<E::MessageDecryptionFailed>()->message_id, id_text(2));
  EXPECT_EQ(f.held("A"), (std::vector<std::uint64_t>{3}));
}

TEST(PersistPendingDecryptTest, ExpiredAndRefusedNoticesShareOneBatchInOrder) {
  PersistFixture f;
  // Limits are one message per peer and a TTL of 1000 ms. At the third call B's message is 1200 ms
  // old and A's is 600 ms old.
  const auto config = queue_config(1, 10, OverflowPolicy::DropNewest, 1000);
  f.persist(config, "B", 1);
  f.clock->advance_millis(600);
  f.persist(config, "A", 2);
  f.clock->advance_millis(600);
  f.engine.calls.clear();
  f.persist(config, "A", 3);  // B's 1 has expired; A still holds 2, so 3 is refused
  // Two events but one clear: the expired message had a record to delete, the refused one did not.
  EXPECT_EQ(f.engine.calls, (std::vector<std::string>{"clear " + id_text(1), "emit 2"}));
  const auto& batch = f.engine.batches.at(0);
  EXPECT_EQ(batch[0].get_if<E::MessageDecryptionFailed>()->message_id, id_text(1));
  EXPECT_EQ(batch[0].get_if<E::MessageDecryptionFailed>()->reason,
            "encrypted message evicted from pending queue (ttl_expired); recoverable only if the sender resends");
  // The refused message comes after the expired one, although both notices come from the same
  // call.
  EXPECT_EQ(batch[1].get_if<E::MessageDecryptionFailed>()->message_id, id_text(3));
}

TEST(PersistPendingDecryptTest, WithoutStorageTheQueueStillTakesTheMessage) {
  PersistFixture f;
  f.engine.storage = false;
  f.persist(queue_config(5, 10, OverflowPolicy::DropOldest), "A", 1);
  // The fake notes even failing store attempts, so an empty list shows that the missing storage
  // was noticed beforehand.
  EXPECT_TRUE(f.engine.calls.empty());
  EXPECT_EQ(f.held("A"), (std::vector<std::uint64_t>{1}));
}

TEST(PersistPendingDecryptTest, DuplicateIsNeitherStoredNorReported) {
  PersistFixture f;
  // With room for five messages no limit is reached, so the repeated id alone decides the outcome
  // of the second call.
  const auto config = queue_config(5, 10, OverflowPolicy::DropNewest);
  f.persist(config, "A", 1);
  f.persist(config, "A", 1);
  EXPECT_EQ(f.engine.calls, (std::vector<std::string>{"store " + id_text(1)}));
}

TEST(PersistPendingDecryptTest, FailedStoreIsLoggedAndTheMessageStaysQueued) {
  PersistFixture f;
  f.engine.store_error = ProtocolError::internal("disk full");
  platform::log::ScopedCapture capture;
  f.persist(queue_config(5, 10, OverflowPolicy::DropOldest), "A", 1);
  const auto failures = records_named(capture.sink(), "Failed to persist pending decryption entry");
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(failures[0].level, platform::log::Level::Warn);
  // The failure is logged under the storage target, with the peer, the message id and the plain
  // error text as fields.
  EXPECT_EQ(failures[0].target, "velkor::protocol::storage");
  EXPECT_EQ(field(failures[0], "peer_id"), "A");
  EXPECT_EQ(field(failures[0], "message_id"), id_text(1));
  EXPECT_EQ(field(failures[0], "error"), "disk full");
  // A failed store does not undo the enqueue: the message remains in memory and can still be
  // drained from there.
  EXPECT_EQ(f.held("A"), (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace velkor::protocol
