// The engine's record store: the write and read paths over attached
// storages, the writers with their retry marks, the tick, stop and release
// flushes, and a restart whose restores need no MLS session.
#include <gtest/gtest.h>

#include "engine/storage/record_clearers.h"
#include "engine_storage_fixture.h"
#include "platform/log/log.h"
#include "protocol/session/welcome_lifecycle_record.h"
#include "protocol/storage/sealed_record.h"
#include "reliability/custody/custody_store.h"
#include "reliability/dedup_seen_record.h"
#include "reliability/deduplicator.h"

namespace velkor::engine {
namespace {

using protocol::StateStoreError;
using protocol::testing::FaultInjectingStorage;
using protocol::testing::MemoryStateStorage;
using protocol::testing::StorageOp;
using testing::EngineFixture;
using testing::StoredEngine;
using testing::id_n;

using testing::u64_le;

// The peer id doubles as the record's key: a record made for "bob" is later looked up under "bob"
// in the welcome_lifecycles category. The group is fixed because no test here depends on it.
protocol::WelcomeLifecycleRecord welcome_for(std::string peer_id) {
  protocol::WelcomeLifecycleRecord record;
  record.peer_id = std::move(peer_id);
  record.group_id = "g";
  return record;
}

TEST(EnginePersistence, WithoutStorageEveryWriterSucceedsDoingNothing) {
  EngineFixture fixture;
  Velkor& engine = *fixture.engine;
  EXPECT_FALSE(engine.has_protocol_state_storage());
  EXPECT_TRUE(engine.store_protocol_state("outbox", "a", Bytes{1}));
  // A read with no storage attached is a success whose outcome is Absent, so callers see the same
  // answer as for a key that was never written, and need no separate case for a missing storage.
  auto read = engine.read_protocol_state_record("outbox", "a", nullptr);
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::holds_alternative<protocol::ProtocolStateRead::Absent>(read->outcome));
  EXPECT_TRUE(engine.persist_welcome_lifecycle(welcome_for("bob")));
  EXPECT_TRUE(engine.clear_welcome_lifecycle("bob"));
  // These three calls give the test nothing to check, so it only shows that they return normally
  // with no storage behind them.
  engine.persist_lamport_clock(5);
  engine.persist_dedup_seen_ids();
  engine.clear_pending_message_record("m");
  // With nothing stored, the clock passed in comes back unchanged.
  EXPECT_EQ(engine.restore_lamport_clock(9), 9U);
}

TEST(EnginePersistence, AttachEstablishesTheKeyAndSealsThroughTheWritePath) {
  StoredEngine stored;
  Velkor& engine = stored.engine();
  ASSERT_TRUE(engine.record_key().present());
  ASSERT_TRUE(engine.store_protocol_state("outbox", "a", as_bytes("secret")));
  // The two categories are stored differently: session_states keeps the bytes as given, while
  // outbox is sealed. Reading the store directly, past the engine, is what shows the difference.
  ASSERT_TRUE(engine.store_protocol_state("session_states", "s", as_bytes("plain")));
  EXPECT_EQ(as_text(*stored.state->find("session_states", "s")), "plain");
  const Bytes& sealed = *stored.state->find("outbox", "a");
  // Searches the raw stored bytes for the plaintext. The read through the engine that follows
  // gives "secret" back, so the bytes are sealed and not merely lost.
  EXPECT_EQ(as_text(sealed).find("secret"), std::string_view::npos);
  auto read = engine.read_protocol_state_record("outbox", "a", nullptr);
  ASSERT_TRUE(read && read->present());
  EXPECT_EQ(as_text(*read->value()), "secret");
  // The key lives in the secure storage only.
  for (const auto& [slot, value] : *stored.records) EXPECT_NE(slot.first, protocol::kRecordKeyNamespace);

  // A second engine over the same secure storage opens the first one's records.
  EngineFixture other;
  // Attaching must take up the key already in the secure storage. If it made a new one, the outbox
  // record sealed by the first engine could not be opened and the read below would fail.
  other.engine->attach_storages(stored.secure, stored.state, protocol::SecureStorageKind::Host);
  auto again = other.engine->read_protocol_state_record("outbox", "a", nullptr);
  ASSERT_TRUE(again && again->present());
}

TEST(EnginePersistence, LamportClockIsWrittenEvery64AndRetriedAfterAFailure) {
  auto inner = std::make_shared<MemoryStateStorage>();
  // The fault hits the second store call counted from here, so the test relies on attaching making
  // no store of its own: the write at 64 is the first and the one at 128 the second.
  auto failing =
      std::make_shared<FaultInjectingStorage>(inner, StorageOp::Store, 2, StateStoreError::store_failed("disk"));
  StoredEngine stored(failing);
  Velkor& engine = stored.engine();
  // The last written value starts at 0, so 63 is a distance of 63 and stays unwritten, while 64
  // reaches the limit exactly and is written.
  engine.maybe_persist_lamport_clock(63);
  EXPECT_EQ(inner->find("lamport_clock", "current"), nullptr);
  engine.maybe_persist_lamport_clock(64);
  EXPECT_EQ(*inner->find("lamport_clock", "current"), u64_le(64));
  {
    // The failure comes back to the test through the log and the unchanged record, so the capture
    // covers just this one call and expects exactly one entry.
    platform::log::ScopedCapture capture;
    engine.maybe_persist_lamport_clock(128);  // the second store fails
    ASSERT_EQ(capture.sink().records().size(), 1U);
    EXPECT_EQ(capture.sink().records()[0].message, "Failed to persist Lamport clock");
  }
  EXPECT_EQ(*inner->find("lamport_clock", "current"), u64_le(64));  // the previous record stays readable
  // The failed write must leave the mark at 64: 129 - 64 = 65 is due at once. Had the mark moved
  // to 128, the distance would be 1 and the clock would stay unsaved until 192.
  engine.maybe_persist_lamport_clock(129);  // still 65 past the last write
  EXPECT_EQ(*inner->find("lamport_clock", "current"), u64_le(129));
  // Wrapping: a clock below the last write is far past it.
  engine.maybe_persist_lamport_clock(3);
  // In unsigned 64-bit arithmetic 3 - 129 is 2^64 - 126, far above 64, so the lower clock is
  // written straight away.
  EXPECT_EQ(*inner->find("lamport_clock", "current"), u64_le(3));
}

TEST(EnginePersistence, SeenIdsArePersistedWhenDueAndTheCountSurvivesAFailure) {
  auto inner = std::make_shared<MemoryStateStorage>();
  auto failing =
      std::make_shared<FaultInjectingStorage>(inner, StorageOp::Store, 1, StateStoreError::store_failed("disk"));
  StoredEngine stored(failing);
  Velkor& engine = stored.engine();
  engine.persist_dedup_if_due();
  // The empty call list also shows that attaching made no call on the state storage, so the store
  // that fails below is the first one made for the seen ids.
  EXPECT_TRUE(inner->calls.empty());  // nothing recorded: nothing written
  for (int i = 0; i < 31; ++i) engine.note_seen_id_recorded();
  engine.persist_dedup_if_due();
  EXPECT_TRUE(inner->calls.empty());  // 31 and not yet 5 s
  engine.note_seen_id_recorded();
  engine.persist_dedup_if_due();  // 32: due, but the store fails
  // The count is cleared by a successful store, not by the attempt. Keeping 32 is what lets the
  // next call try again without waiting for a new id or for time to pass.
  EXPECT_EQ(engine.dedup_dirty_count(), 32U);
  EXPECT_EQ(inner->find("dedup_seen_ids", "current"), nullptr);
  engine.persist_dedup_if_due();
  EXPECT_EQ(engine.dedup_dirty_count(), 0U);
  ASSERT_NE(inner->find("dedup_seen_ids", "current"), nullptr);
  EXPECT_EQ(as_text(*inner->find("dedup_seen_ids", "current")).substr(0, 4), "VKS1");

  // One id is far below 32, so now only age can make the write due. After 4999 ms it is not; one
  // more millisecond makes 5000, and the limit itself counts as due.
  engine.note_seen_id_recorded();
  stored.fixture.clock->advance_millis(4999);
  engine.persist_dedup_if_due();
  EXPECT_EQ(engine.dedup_dirty_count(), 1U);
  stored.fixture.clock->advance_millis(1);
  engine.persist_dedup_if_due();
  EXPECT_EQ(engine.dedup_dirty_count(), 0U);
}

TEST(EnginePersistence, StopTickAndReleaseWriteUnsavedSeenIds) {
  StoredEngine stored;
  Velkor& engine = stored.engine();
  ASSERT_TRUE(engine.start());
  engine.note_seen_id_recorded();
  // A single unsaved id is written by the tick once 5 s have gone by, so the clock has to move
  // before process() is called.
  stored.fixture.clock->advance_millis(5000);
  ASSERT_TRUE(engine.process());
  EXPECT_EQ(engine.dedup_dirty_count(), 0U);
  engine.note_seen_id_recorded();
  // Emptying the store means the record found after stop() must have been written by stop(). The
  // clock has not moved since the tick and one id is below 32, so this flush does not wait for the
  // write to be due.
  stored.state->records()->clear();
  ASSERT_TRUE(engine.stop());
  EXPECT_NE(stored.state->find("dedup_seen_ids", "current"), nullptr);
  engine.note_seen_id_recorded();
  stored.state->records()->clear();
  // Destroying the engine flushes as well. The storage is held by its own shared pointer and can
  // still be inspected, but the `engine` reference dangles from here on and must not be used.
  stored.fixture.engine.reset();
  EXPECT_NE(stored.state->find("dedup_seen_ids", "current"), nullptr);
}

TEST(EnginePersistence, RestartWithoutMlsRestoresClockSeenIdsAndHeldFrames) {
  auto secure = std::make_shared<mls::testing::TestBackend>();
  auto records = std::make_shared<protocol::testing::StateRecords>();
  EngineConfig config = testing::valid_config();
  config.protocol.custody.enabled = true;
  {
    // The scope ends the first engine before the second is built, so the two share nothing but the
    // secure storage and the record map.
    EngineFixture a(config);
    a.engine->attach_storages(secure, std::make_shared<MemoryStateStorage>(records),
                              protocol::SecureStorageKind::Host);
    // Each message moves the clock by one, to 200. Writes 64 apart would reach 192 at the latest,
    // so restoring exactly 200 depends on the flush when the engine stops.
    for (int n = 0; n < 200; ++n) {
      ASSERT_TRUE(a.engine->build_outbound_message("bob", "x", core::MessagePriority::Low, std::nullopt, std::nullopt));
    }
    for (std::uint8_t n = 1; n <= 3; ++n) {
      // Recording an id in the deduplicator and counting it as unsaved are separate calls. The
      // first supplies the contents of the stored set, the second marks it as needing a write.
      a.engine->deduplicator().record_inbound(reliability::SeenKey::of(id_n(n), "bob"));
      a.engine->note_seen_id_recorded();
      // As a deposit holds a frame: record first, then the store.
      const auto frame = testing::custody_entry_n(n + 10, a.clock->now_unix_millis());
      ASSERT_TRUE(a.engine->store_custody_record(frame));
      a.engine->custody().insert(frame);
    }
    ASSERT_TRUE(a.engine->start());
    ASSERT_TRUE(a.engine->stop());
  }
  EngineFixture b(config);
  b.engine->attach_storages(secure, std::make_shared<MemoryStateStorage>(records), protocol::SecureStorageKind::Host);
  // The result is the larger of the argument and the stored clock: 0 against 200 gives 200, and
  // 500 against 200 gives 500.
  EXPECT_EQ(b.engine->restore_lamport_clock(0), 200U);
  EXPECT_EQ(b.engine->restore_lamport_clock(500), 500U);  // never lowered
  // Both restores draw on this one delete budget. It must still be full at the end, which shows
  // that neither of them discarded a record.
  protocol::LaunchDeleteBudget pool_b;
  b.engine->restore_custody_records(pool_b);
  b.engine->restore_seen_ids(pool_b);
  for (std::uint8_t n = 1; n <= 3; ++n) {
    EXPECT_TRUE(b.engine->deduplicator().contains(reliability::SeenKey::of(id_n(n), "bob")));
    const auto* held = b.engine->custody().find(id_n(n + 10));
    ASSERT_NE(held, nullptr);
    // Only the message part is compared, because the expected entry is built with an acceptance
    // time of 0 while the held one carries the first engine's clock.
    EXPECT_EQ(held->message, testing::custody_entry_n(n + 10, 0).message);
  }
  // Id 4 was never recorded, which rules out a restored set that answers yes to everything.
  EXPECT_FALSE(b.engine->deduplicator().contains(reliability::SeenKey::of(id_n(4), "bob")));
  EXPECT_EQ(b.engine->custody().total_entries(), 3U);
  EXPECT_EQ(pool_b.remaining, protocol::LaunchDeleteBudget::kLaunchDeletes);
}

TEST(EnginePersistence, LamportRestoreClampsAndKeepsAWrongLengthRecord) {
  StoredEngine stored;
  stored.state->put("lamport_clock", "current", u64_le(~std::uint64_t{0}));
  // The stored value is 2^64 - 1 and the restored one 2^63 - 1, the largest value a signed 64-bit
  // integer can hold.
  EXPECT_EQ(stored.engine().restore_lamport_clock(1), 0x7FFF'FFFF'FFFF'FFFFU);
  stored.state->put("lamport_clock", "current", Bytes(7, 1));
  // Capturing starts after the clamping restore, so the single expected entry belongs to the
  // seven-byte record. That record is left in place and the clock passed in, 4, is used.
  platform::log::ScopedCapture capture;
  EXPECT_EQ(stored.engine().restore_lamport_clock(4), 4U);
  ASSERT_EQ(capture.sink().records().size(), 1U);
  EXPECT_EQ(capture.sink().records()[0].message, "Corrupted Lamport clock in storage (expected 8 bytes), starting fresh");
  EXPECT_NE(stored.state->find("lamport_clock", "current"), nullptr);
}

TEST(EnginePersistence, SeenSetOfAnotherVersionIsDroppedWithinTheShare) {
  // Dropping the record costs one delete from the budget. With 0 remaining it has to stay for a
  // later launch; with 1 it goes.
  for (std::uint64_t remaining : {0U, 1U}) {
    StoredEngine stored;
    reliability::DedupSeenRecord record{.version = 2, .entries = {}};
    ASSERT_TRUE(stored.engine().store_protocol_state("dedup_seen_ids", "current", as_bytes(record.to_json())));
    protocol::LaunchDeleteBudget pool{.remaining = remaining, .restores_left = 5};
    stored.engine().restore_seen_ids(pool);
    EXPECT_EQ(stored.state->find("dedup_seen_ids", "current") != nullptr, remaining == 0) << remaining;
  }
}

TEST(EnginePersistence, WelcomeLifecycleWritesAndClearsReportStorageErrors) {
  auto inner = std::make_shared<MemoryStateStorage>();
  auto failing =
      std::make_shared<FaultInjectingStorage>(inner, StorageOp::Store, 1, StateStoreError::store_failed("disk"));
  StoredEngine stored(failing);
  const protocol::WelcomeLifecycleRecord record = welcome_for("bob");
  auto refused = stored.engine().persist_welcome_lifecycle(record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProtocolError::Kind::Internal);
  // The text is built in layers: the engine's prefix naming the peer, then the storage error, then
  // its cause, "disk".
  EXPECT_NE(refused.error().display().find("Failed to persist welcome lifecycle for bob: Failed to store protocol state: disk"),
            std::string::npos);
  // The fault covers just the first store, so repeating the same call succeeds and nothing from
  // the refused attempt stands in its way.
  ASSERT_TRUE(stored.engine().persist_welcome_lifecycle(record));
  EXPECT_EQ(as_text(*inner->find("welcome_lifecycles", "bob")), record.to_json());  // plain category
  ASSERT_TRUE(stored.engine().clear_welcome_lifecycle("bob"));
  EXPECT_EQ(inner->find("welcome_lifecycles", "bob"), nullptr);
}

TEST(EnginePersistence, LegacyRecordsTooLargeToMigrate) {
  // The upper-case key comes out in lower case in the event, so the id is parsed and printed again
  // rather than copied from the key.
  auto outbox = legacy_state_lost_event("outbox", "67E55044-10B1-426F-9247-BB680E5FE0C8");
  ASSERT_TRUE(outbox);
  EXPECT_EQ(outbox->to_json(),
            R"({"type":"message_failed","message_id":"67e55044-10b1-426f-9247-bb680e5fe0c8",)"
            R"("reason":"Outbox entry from a previous version was too large to migrate","retry_count":0})");
  // A key that is no UUID still yields an event, so the loss is reported even though the message
  // cannot be named.
  auto unknown_id = legacy_state_lost_event("outbox", "not-a-uuid");
  ASSERT_TRUE(unknown_id);
  EXPECT_NE(unknown_id->to_json().find(
                "too large to migrate, and its message id could not be recovered from the record key"),
            std::string::npos);
  auto queue = legacy_state_lost_event("pending_messages", "bob");
  ASSERT_TRUE(queue);
  EXPECT_NE(queue->to_json().find("\"stage\":\"pending_state_lost\""), std::string::npos);
  // Categories that hold no messages yield no event.
  EXPECT_FALSE(legacy_state_lost_event("session_states", "bob"));
}

}  // namespace
}  // namespace velkor::engine
