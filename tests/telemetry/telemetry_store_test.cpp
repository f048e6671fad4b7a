// The sealed telemetry batch queue: bounds, persistence and reload, a
// seeded model run with failing storage, two stores on one storage, and the
// records a load discards.
#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>

#include "platform/crypto/secret_bytes.h"
#include "platform/log/log.h"
#include "protocol/storage/memory_state_storage.h"
#include "protocol/storage/sealed_record.h"
#include "telemetry/telemetry_store.h"
#include "telemetry/wire_batch.h"

namespace velkor::telemetry {
namespace {

using platform::codec::Uuid;
using protocol::StateStoreError;
using protocol::testing::MemoryStateStorage;
namespace log = platform::log;

// The fill byte stands for the key: the same number opens a record again, another does not.
platform::crypto::SecretBytes key_of(std::uint8_t fill) { return platform::crypto::SecretBytes(Bytes(32, fill)); }

StorageAttachment attachment(std::shared_ptr<protocol::ProtocolStateStorage> storage, std::uint8_t key = 7) {
  return StorageAttachment{std::move(storage), key_of(key)};
}

// A batch whose body is a real batch text of `events` events, padded to at
// least `min_size` bytes through the app version.
QueuedBatch make_batch(std::uint32_t events = 1, std::size_t min_size = 0) {
  Batch batch;
  batch.batch_id = Uuid::v4();
  batch.session_id = Uuid::v4();
  batch.app_version = std::string(min_size, 'v');
  for (std::uint32_t i = 0; i < events; ++i) batch.events.push_back(RawEvent{"mls.session_missing", i, {}});
  // No number yet: the store gives one when it has storage. The stored form holds just the cut
  // time and the body, so on reload the id and the record count have to come from the body, and
  // record_count must match its events.
  return QueuedBatch{.seq = std::nullopt, .body = batch.to_json(), .batch_id = batch.batch_id, .cut_at_ms = 42,
                     .record_count = events};
}

std::vector<Uuid> ids_of(const TelemetryStore& store) {
  std::vector<Uuid> ids;
  for (const QueuedBatch& b : store.queue()) ids.push_back(b.batch_id);
  return ids;
}

std::vector<std::string> warnings(const log::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records()) {
    if (r.level == log::Level::Warn) out.push_back(r.message);
  }
  return out;
}

// Evictions are counted in records, not batches: the 65th batch pushes out one of two records, so
// the count is 2. Without storage no sequence numbers are given, and persist_index leaves the
// queue as it is.
TEST(TelemetryStore, MemoryOnlyQueuesAndBoundsWithoutNumbers) {
  TelemetryStore store("app");
  for (int i = 0; i < 65; ++i) store.append(make_batch(2));
  EXPECT_EQ(store.queue().size(), 64U);
  EXPECT_EQ(store.evicted_records(), 2U);
  EXPECT_FALSE(store.queue().front().seq.has_value());
  store.persist_index();
  ASSERT_TRUE(store.pop_front().has_value());
  EXPECT_EQ(store.queue().size(), 63U);

  TelemetryStore by_bytes("app");
  for (int i = 0; i < 5; ++i) by_bytes.append(make_batch(1, 1'000'000));
  EXPECT_EQ(by_bytes.queue().size(), 4U);
  EXPECT_EQ(by_bytes.evicted_records(), 1U);

  TelemetryStore single("app");
  // A batch that exceeds the limit on its own is evicted as well, even as the last one, leaving an
  // empty queue and a byte count of 0.
  single.append(make_batch(3, TelemetryStore::kMaxBytes + 1));
  EXPECT_TRUE(single.queue().empty());
  EXPECT_EQ(single.queued_bytes(), 0U);
  EXPECT_EQ(single.evicted_records(), 3U);
}

TEST(TelemetryStore, PersistsSealedRecordsAndReloadsThem) {
  auto storage = std::make_shared<MemoryStateStorage>();
  std::vector<Uuid> kept;
  {
    // The block ends the first store before the second attaches. A store still holding the queue
    // would make that attach answer HeldByLivePipe.
    TelemetryStore store("app");
    ASSERT_EQ(store.attach(attachment(storage)).result, AttachResult::Attached);
    for (int i = 0; i < 3; ++i) store.append(make_batch(i + 1));
    // Takes batch 0 and deletes its record, so the queue begins at 1. Number 0 is not given out
    // again: the reloaded store goes on from 3.
    store.pop_front();
    store.persist_index();
    kept = ids_of(store);
    EXPECT_EQ(store.queue().front().seq, 1U);
    // Values are sealed under the key; the plaintext is cut_at_ms, then the body.
    const Bytes* stored = storage->find(kBatchCategory, "1");
    ASSERT_NE(stored, nullptr);
    auto opened = protocol::open_sealed_record(key_of(7).view(), kBatchCategory, "1", *stored);
    ASSERT_TRUE(opened.has_value());
    // The cut time takes the first 8 bytes, lowest byte first, so 42 stands in byte 0 and the body
    // starts at byte 8.
    EXPECT_EQ((*opened)[0], 42);
    EXPECT_EQ(std::string(opened->begin() + 8, opened->end()), store.queue().front().body);
    EXPECT_EQ(storage->find(kBatchCategory, "0"), nullptr);
  }
  TelemetryStore reloaded("app");
  ASSERT_EQ(reloaded.attach(attachment(storage)).result, AttachResult::Attached);
  EXPECT_EQ(ids_of(reloaded), kept);
  EXPECT_EQ(reloaded.next_seq(), 3U);
  EXPECT_EQ(reloaded.queue().back().record_count, 3U);
}

// Fails batch-record stores and deletes at random (seeded); other records
// always succeed, so the index is always written.
class FlakyStorage final : public protocol::ProtocolStateStorage {
 public:
  // Draws its failures from the test's own generator, so one seed fixes operations and failures
  // together. It keeps a reference, and the generator has to outlive it.
  FlakyStorage(std::shared_ptr<MemoryStateStorage> inner, std::mt19937& rng) : inner_(std::move(inner)), rng_(rng) {}
  std::expected<void, StateStoreError> store(std::string_view c, std::string_view k, ByteView v) override {
    // The draw comes last in the condition, so records of other categories, and calls while flaky
    // is off, take nothing from the random sequence.
    if (flaky && c == kBatchCategory && rng_() % 5 == 0) return std::unexpected(StateStoreError::store_failed("x"));
    return inner_->store(c, k, v);
  }
  std::expected<std::optional<Bytes>, StateStoreError> load(std::string_view c, std::string_view k) override {
    return inner_->load(c, k);
  }
  std::expected<void, StateStoreError> delete_record(std::string_view c, std::string_view k) override {
    // A failed delete leaves a record that no queued batch owns any more; the restart step checks
    // that loading clears these away.
    if (flaky && c == kBatchCategory && rng_() % 5 == 0) return std::unexpected(StateStoreError::delete_failed("x"));
    return inner_->delete_record(c, k);
  }
  std::expected<std::vector<std::string>, StateStoreError> list_keys(std::string_view c) override {
    return inner_->list_keys(c);
  }
  bool flaky = true;

 private:
  std::shared_ptr<MemoryStateStorage> inner_;
  std::mt19937& rng_;
};

// Runs the store and a plain deque side by side. Writes and deletes may fail, yet order, byte
// count and eviction count must match the deque after every step. A failure may change what
// survives a restart or moves to the back, not what is queued right now.
TEST(TelemetryStore, SeededModelRunAgainstAPlainQueue) {
  log::ScopedCapture capture;  // the failure warnings stay out of the test output
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto memory = std::make_shared<MemoryStateStorage>();
    auto storage = std::make_shared<FlakyStorage>(memory, rng);
    auto store = std::make_unique<TelemetryStore>("app");
    ASSERT_EQ(store->attach(attachment(storage)).result, AttachResult::Attached);
    std::deque<QueuedBatch> model;
    std::uint64_t evicted = 0;
    // Whether a queued batch would come back from storage.
    auto persisted = [&memory](const QueuedBatch& b) {
      return b.seq && memory->find(kBatchCategory, std::to_string(*b.seq)) != nullptr;
    };
    for (int step = 0; step < 200; ++step) {
      const unsigned op = rng() % 12;
      if (op < 6) {
        QueuedBatch batch = make_batch(1 + rng() % 4, rng() % 8 == 0 ? 6'000 : rng() % 300);
        model.push_back(batch);
        // Applies the bounds as the store must: add first, then drop from the front until both
        // limits hold. The bytes are summed with the new batch included, so a batch that is too
        // large can end up dropping itself.
        std::uint64_t bytes = 0;
        for (const auto& b : model) bytes += b.body.size();
        while (!model.empty() && (model.size() > 64 || bytes > TelemetryStore::kMaxBytes)) {
          bytes -= model.front().body.size();
          evicted += model.front().record_count;
          model.pop_front();
        }
        store->append(std::move(batch));
      } else if (op < 9) {
        auto popped = store->pop_front();
        ASSERT_EQ(popped.has_value(), !model.empty());
        if (popped) {
          EXPECT_EQ(popped->batch_id, model.front().batch_id);
          model.pop_front();
        }
      } else if (op == 9) {
        store->persist_index();
      } else if (op == 10) {
        // Detach and attach again: batches whose record is missing go to the back.
        std::deque<QueuedBatch> back;
        std::deque<QueuedBatch> front;
        // Split before the detach, while the store still shows which numbers its batches have.
        // With 3, 4 and 5 queued and no record for 4, the queue comes back as 3, 5 and then the
        // batch that was 4.
        for (const QueuedBatch& b : store->queue()) (persisted(b) ? front : back).push_back(b);
        store->detach();
        ASSERT_EQ(store->attach(attachment(storage)).result, AttachResult::Attached);
        model = front;
        for (const auto& b : back) model.push_back(b);
      } else {
        // A new store over the same storage finds what was persisted.
        store->persist_index();
        std::deque<QueuedBatch> survivors;
        for (const QueuedBatch& b : store->queue()) {
          if (persisted(b)) survivors.push_back(b);
        }
        // The survivors had to be read before this line: the assignment destroys the old store,
        // which also frees the storage for the attach.
        store = std::make_unique<TelemetryStore>("app");
        // Failures pause while loading, because the deletes of leftover records have to succeed
        // for the count check below to hold.
        storage->flaky = false;
        ASSERT_EQ(store->attach(attachment(storage)).result, AttachResult::Attached);
        storage->flaky = true;
        model = survivors;
        // Orphans are gone: the storage holds exactly the queue's records.
        EXPECT_EQ(memory->list_keys(kBatchCategory)->size(), store->queue().size());
        // The count of a new store is taken over as the starting point, not predicted.
        evicted = store->evicted_records();
      }
      std::vector<Uuid> expected;
      std::uint64_t bytes = 0;
      for (const auto& b : model) {
        expected.push_back(b.batch_id);
        bytes += b.body.size();
      }
      ASSERT_EQ(ids_of(*store), expected) << "step " << step << " op " << op;
      ASSERT_EQ(store->queued_bytes(), bytes);
      ASSERT_EQ(store->evicted_records(), evicted);
    }
  }
}

TEST(TelemetryStore, TwoStoresOnOneStorageTakeTurns) {
  log::ScopedCapture capture;
  auto storage = std::make_shared<MemoryStateStorage>();
  TelemetryStore first("app");
  ASSERT_EQ(first.attach(attachment(storage)).result, AttachResult::Attached);
  const QueuedBatch shared = make_batch(1);
  first.append(shared);
  first.append(make_batch(2));
  first.persist_index();

  TelemetryStore second("app");
  second.append(shared);  // cut twice: the merge keeps one
  second.append(make_batch(3));
  AttachOutcome held = second.attach(attachment(storage));
  EXPECT_EQ(held.result, AttachResult::HeldByLivePipe);
  // A refused attach hands the attachment back, so its storage and key can be used again once
  // first lets go.
  ASSERT_TRUE(held.returned.has_value());
  EXPECT_FALSE(second.has_storage());

  const std::vector<Uuid> first_ids = ids_of(first);
  first.detach();
  ASSERT_EQ(second.attach(std::move(held.returned)).result, AttachResult::Attached);
  // Stored batches come first, then the ones second collected in memory. The shared batch is kept
  // once, in its stored place, and the three-record batch gets number 2, after 0 and 1.
  std::vector<Uuid> expected = first_ids;
  expected.push_back(second.queue().back().batch_id);
  EXPECT_EQ(ids_of(second), expected);
  EXPECT_EQ(second.queue().back().record_count, 3U);
  EXPECT_EQ(second.queue().back().seq, 2U);

  // The first store's next write finds the queue taken and stays in memory.
  first.append(make_batch(1));
  EXPECT_FALSE(first.queue().back().seq.has_value());
  EXPECT_TRUE(warnings(capture.sink()).empty());  // it had detached: nothing to lose

  TelemetryStore third("app");
  ASSERT_EQ(third.attach(attachment(storage)).result, AttachResult::HeldByLivePipe);
}

TEST(TelemetryStore, LosingTheOwnerRecordWarnsOnceAndGoesToMemory) {
  log::ScopedCapture capture;
  auto storage = std::make_shared<MemoryStateStorage>();
  TelemetryStore store("app");
  ASSERT_EQ(store.attach(attachment(storage)).result, AttachResult::Attached);
  store.append(make_batch(1));
  // Taken away behind the store's back. The next append notices and moves the queue to memory: the
  // batch already numbered loses its number, and the later calls add no further warning.
  storage->delete_record(kOwnerCategory, "owner");
  store.append(make_batch(1));
  store.append(make_batch(1));
  store.persist_index();
  EXPECT_FALSE(store.has_storage());
  EXPECT_EQ(store.queue().size(), 3U);
  for (const QueuedBatch& b : store.queue()) EXPECT_FALSE(b.seq.has_value());
  EXPECT_EQ(warnings(capture.sink()),
            (std::vector<std::string>{"the telemetry batch queue is owned by another pipe or was cleared; this pipe's "
                                      "batches stay in memory"}));
}

TEST(TelemetryStore, LoadDiscardsWhatDoesNotBelong) {
  log::ScopedCapture capture;
  auto storage = std::make_shared<MemoryStateStorage>();
  {
    TelemetryStore store("app");
    ASSERT_EQ(store.attach(attachment(storage)).result, AttachResult::Attached);
    for (int i = 0; i < 4; ++i) store.append(make_batch(1));
    store.detach();
  }
  // Record 1 corrupted, record 2 sealed under another key, record 3 gone,
  // plus a stray key and a number the index does not list.
  storage->put(kBatchCategory, "1", Bytes{1, 2, 3});
  // Sealed correctly for this category and number, so the key is the one thing that keeps it from
  // opening.
  const Bytes foreign = *protocol::seal_protocol_state_record(key_of(9).view(), kBatchCategory, "2", Bytes(12, 0));
  storage->put(kBatchCategory, "2", foreign);
  storage->delete_record(kBatchCategory, "3");
  storage->put(kBatchCategory, "stray", Bytes{1});
  storage->put(kBatchCategory, "+17", Bytes{1});

  TelemetryStore store("app");
  ASSERT_EQ(store.attach(attachment(storage)).result, AttachResult::Attached);
  EXPECT_EQ(store.queue().size(), 1U);
  EXPECT_EQ(store.queue().front().seq, 0U);
  EXPECT_EQ(store.next_seq(), 4U);
  // What does not belong is deleted from the storage, not just passed over.
  EXPECT_EQ(*storage->list_keys(kBatchCategory), (std::vector<std::string>{"0"}));
  EXPECT_EQ(warnings(capture.sink()),
            (std::vector<std::string>{"queued telemetry batches could not be opened on load and were discarded"}));
  // Counts the records that were there but would not open, 1 and 2. The absent record 3 is not
  // among them.
  EXPECT_EQ(capture.sink().records().back().fields.at(0).value, "2");

  // Another app id: everything goes, numbering goes on.
  capture.sink().clear();
  // The queue must be free first, or the other store's attach would answer HeldByLivePipe.
  store.detach();
  TelemetryStore other("other app");
  ASSERT_EQ(other.attach(attachment(storage)).result, AttachResult::Attached);
  EXPECT_TRUE(other.queue().empty());
  EXPECT_EQ(other.next_seq(), 4U);
  EXPECT_TRUE(storage->list_keys(kBatchCategory)->empty());
  EXPECT_EQ(warnings(capture.sink()),
            (std::vector<std::string>{"queued telemetry batches were cut under a different app id and were discarded"}));
}

TEST(TelemetryStore, StorageFailuresAreReportedAndNothingIsLost) {
  log::ScopedCapture capture;
  auto memory = std::make_shared<MemoryStateStorage>();
  auto storage = std::make_shared<protocol::testing::FaultInjectingStorage>(
      memory, protocol::testing::StorageOp::Load, 1, StateStoreError::load_failed("disk"));
  TelemetryStore store("app");
  AttachOutcome failed = store.attach(attachment(storage));
  EXPECT_EQ(failed.result, AttachResult::Failed);
  // A failed load gives no warning, unlike the failed claim that follows.
  EXPECT_TRUE(warnings(capture.sink()).empty());

  storage->rearm(protocol::testing::StorageOp::Store, 1, StateStoreError::store_failed("disk"));
  EXPECT_EQ(store.attach(std::move(failed.returned)).result, AttachResult::Failed);
  EXPECT_EQ(warnings(capture.sink()),
            (std::vector<std::string>{"telemetry batch queue could not be claimed; batches stay in memory until it can"}));

  storage->rearm(protocol::testing::StorageOp::Store, 1, StateStoreError::store_failed("disk"));
  // A fresh attachment, because the one handed back by the failed attach above was thrown away
  // with its unnamed outcome.
  AttachOutcome retry = store.attach(attachment(storage));
  ASSERT_EQ(retry.result, AttachResult::Failed);
  ASSERT_EQ(store.attach(std::move(retry.returned)).result, AttachResult::Attached);
  capture.sink().clear();
  storage->rearm(protocol::testing::StorageOp::Store, 1, StateStoreError::store_failed("disk"));
  store.append(make_batch(1));
  EXPECT_EQ(store.queue().back().seq, 0U);  // the number is consumed all the same
  const auto records = capture.sink().records();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0].message, "telemetry batch could not be persisted; it stays in memory for this run");
  EXPECT_EQ(records[0].fields.at(0).value, "Failed to store protocol state: disk");

  // A new key while owning rewrites only the owner record.
  store.persist_index();
  // Copied out, since the attach may replace what the pointer leads to. Equal bytes afterwards
  // show that the new key did not change the stored index.
  const Bytes index_before = *memory->find(kIndexCategory, "index");
  ASSERT_EQ(store.attach(attachment(storage, 8)).result, AttachResult::Attached);
  EXPECT_EQ(*memory->find(kIndexCategory, "index"), index_before);
  // Number 0 went to a batch whose write failed, and it is still not used twice: the next one is
  // 1.
  store.append(make_batch(1));
  EXPECT_EQ(store.queue().back().seq, 1U);
}

}  // namespace
}  // namespace velkor::telemetry
