// The engine as the pending-decryption queue's persistence: records sealed
// through the one write path, records of dropped entries deleted, drop
// events delivered as one batch, and storage failures reported or logged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_storage_fixture.h"
#include "platform/log/log.h"
#include "protocol/decryption_queue/decryption_queue.h"
#include "protocol/decryption_queue/pending_decrypt_record.h"
#include "protocol/decryption_queue/persist_pending_decrypt.h"

namespace velkor::engine {
namespace {

using protocol::StateStoreError;
using protocol::testing::FaultInjectingStorage;
using protocol::testing::MemoryStateStorage;
using protocol::testing::StorageOp;
using testing::id_n;
using testing::StoredEngine;

// A message parked through persist_pending_decrypt enters the queue, and the engine, passed in as
// the persistence, seals and stores its record. When the queue drops an entry, the engine deletes
// that record and tells the host. Some tests go through both parts with Parking, others call the
// engine's store, clear and event-batch methods directly. A wrapper that fails one storage call
// shows that a message stays queued although its record could not be written.
constexpr std::string_view kPendingDecryptCategory = "pending_decrypt_entries";

// Two calls with the same n give equal messages, so a record read back can be compared with a
// fresh one. The prefix in the content doubles as the text to search for in a stored record.
core::Message sealed_from_bob(std::uint8_t n) {
  core::Message message;
  message.id = id_n(n);
  message.sender = "bob";
  message.recipient = "alice";
  message.app_id = "chat";
  message.content = "__MLS_ENC__" + std::to_string(n);
  return message;
}

// A second message from one peer passes the limit of 1 while the global limit of 10 is still far
// off, so the overflow is the peer's own, and DropOldest makes the earlier message give way.
protocol::PendingQueueConfig one_per_peer() {
  protocol::PendingQueueConfig config;
  config.max_pending_per_peer = 1;
  config.max_pending_global = 10;
  config.pending_ttl_ms = 60'000;
  config.overflow_policy = protocol::OverflowPolicy::DropOldest;
  return config;
}

// The queue runs on the engine's clock, so stored must stay declared before it.
struct Parking {
  StoredEngine stored;
  protocol::DecryptionQueue queue{stored.fixture.clock};

  // Without an argument the engine uses the fixture's own storage, seen through stored.state. A
  // test that passes a wrapper keeps the inner storage itself and looks there.
  explicit Parking(std::shared_ptr<protocol::ProtocolStateStorage> storage = nullptr) : stored(std::move(storage)) {}
  void park(std::uint8_t n) {
    protocol::persist_pending_decrypt(queue, one_per_peer(), stored.engine(), "bob", sealed_from_bob(n),
                                      protocol::TransportType::Ble);
  }
};

TEST(PendingDecryptPersistence, ParkedMessagesAreSealedAndDroppedOnesLoseRecordAndRaiseAnEvent) {
  Parking p;
  p.park(1);
  const Bytes* sealed = p.stored.state->find(kPendingDecryptCategory, id_n(1).to_string());
  ASSERT_NE(sealed, nullptr);
  EXPECT_EQ(as_text(*sealed).substr(0, 4), "VKS1");
  // The parked content holds this prefix, so finding it would mean the record was stored unsealed.
  EXPECT_EQ(as_text(*sealed).find("__MLS_ENC__"), std::string_view::npos);
  // Read through the engine, which opens the seal; the raw bytes above could not be parsed as a
  // record.
  auto read = p.stored.engine().read_protocol_state_record(kPendingDecryptCategory, id_n(1).to_string(), nullptr);
  ASSERT_TRUE(read && read->present());
  auto record = protocol::PendingDecryptRecord::from_json(as_text(*read->value()));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->peer_id, "bob");
  EXPECT_EQ(record->message, sealed_from_bob(1));

  // The second message evicts the first: its record goes before the new one is stored.
  p.stored.state->calls.clear();
  p.park(2);
  EXPECT_EQ(p.stored.state->call_texts(),
            (std::vector<std::string>{"delete pending_decrypt_entries/" + id_n(1).to_string(),
                                      "store pending_decrypt_entries/" + id_n(2).to_string()}));
  // Delivered although the engine is stopped: the host hears of the loss now.
  ASSERT_EQ(p.stored.fixture.events->size(), 1U);
  const auto* failed = (*p.stored.fixture.events)[0].get_if<ProtocolEvent::MessageDecryptionFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->message_id, id_n(1).to_string());
}

TEST(PendingDecryptPersistence, WithoutStorageNothingIsStoredAndTheMessageStaysQueued) {
  testing::EngineFixture bare;
  EXPECT_FALSE(bare.engine->has_protocol_state_storage());
  protocol::DecryptionQueue queue{bare.clock};
  protocol::persist_pending_decrypt(queue, one_per_peer(), *bare.engine, "bob", sealed_from_bob(1), std::nullopt);
  ASSERT_NE(queue.entries("bob"), nullptr);
  EXPECT_EQ(queue.entries("bob")->size(), 1U);
  bare.engine->clear_pending_decrypt_record("anything");  // succeeds doing nothing
  // Success here does not mean that anything was kept. A caller that needs to know has to ask
  // has_protocol_state_storage.
  EXPECT_TRUE(bare.engine->store_pending_decrypt_record("k", "v"));
}

TEST(PendingDecryptPersistence, StoreFailuresAreReportedWithTheWritePathsText) {
  {
    auto inner = std::make_shared<MemoryStateStorage>();
    StoredEngine stored(
        std::make_shared<FaultInjectingStorage>(inner, StorageOp::Store, 1, StateStoreError::store_failed("disk")));
    auto refused = stored.engine().store_pending_decrypt_record("k", "v");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::Internal);
    EXPECT_NE(refused.error().display().find("Failed to store protocol state: disk"), std::string::npos);
    EXPECT_TRUE(inner->records()->empty());
  }
  {
    StoredEngine stored;
    // One byte over 4 MiB, which is 4 x 1024 x 1024 = 4194304. The error gives the size of the
    // plain value, so the check is made before sealing adds to it.
    auto refused = stored.engine().store_pending_decrypt_record("k", std::string(4194305, 'x'));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().display().find("record is 4194305 bytes, over the 4194304 byte limit"),
              std::string::npos);
    // The record is refused before storage is touched, so no earlier record under the key can be
    // harmed.
    EXPECT_TRUE(stored.state->calls.empty());
  }
  {
    // Queued either way; the failure is logged with the ids.
    auto inner = std::make_shared<MemoryStateStorage>();
    Parking p(
        std::make_shared<FaultInjectingStorage>(inner, StorageOp::Store, 1, StateStoreError::store_failed("disk")));
    platform::log::ScopedCapture capture;
    p.park(1);
    // Losing the record costs only the survival of a restart: the message can still be decrypted
    // from memory in this run.
    EXPECT_EQ(p.queue.entries("bob")->size(), 1U);
    const auto records = capture.sink().records();
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].message, "Failed to persist pending decryption entry");
  }
}

TEST(PendingDecryptPersistence, AFailedClearIsLoggedWithTheMessageId) {
  auto inner = std::make_shared<MemoryStateStorage>();
  StoredEngine stored(
      std::make_shared<FaultInjectingStorage>(inner, StorageOp::Delete, 1, StateStoreError::delete_failed("io")));
  // A single byte is no valid record. It will do, because clearing deletes by key and has no need
  // to read the value.
  inner->put(kPendingDecryptCategory, "m1", Bytes{1});
  platform::log::ScopedCapture capture;
  stored.engine().clear_pending_decrypt_record("m1");
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].level, platform::log::Level::Warn);
  EXPECT_EQ(records[0].message, "Failed to clear persisted pending decryption entry");
  ASSERT_EQ(records[0].fields.size(), 2U);
  EXPECT_EQ(records[0].fields[0].value, "m1");
  EXPECT_EQ(records[0].fields[1].value, "Failed to delete protocol state: io");
  // The fault hit the first delete alone. This one gets through, which shows that a failed clear
  // can simply be repeated.
  stored.engine().clear_pending_decrypt_record("m1");
  EXPECT_EQ(inner->find(kPendingDecryptCategory, "m1"), nullptr);
}

TEST(PendingDecryptPersistence, ABatchIsDeliveredInOrderAndDroppedWhenTheSharedStateIsPoisoned) {
  testing::EngineFixture f;
  std::vector<ProtocolEvent> batch;
  for (const char* peer : {"a", "b", "c"}) batch.emplace_back(ProtocolEvent::NeighborLost{.peer_id = peer});
  f.engine->emit_event_batch(batch);
  ASSERT_EQ(f.events->size(), 3U);
  EXPECT_EQ((*f.events)[2].get_if<ProtocolEvent::NeighborLost>()->peer_id, "c");

  // The exception leaves the block while the guard is held, and that is what poisons the shared
  // state. Locking and releasing it normally would not.
  EXPECT_THROW(
      {
        auto state = f.engine->lock_shared_state();
        throw std::runtime_error("a listener thread failed");
      },
      std::runtime_error);
  f.engine->emit_event_batch(batch);
  // Still the three events of the first batch: the second is dropped whole, with no exception and
  // no partial delivery.
  EXPECT_EQ(f.events->size(), 3U);
}

}  // namespace
}  // namespace velkor::engine
