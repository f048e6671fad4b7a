// Stored records of held frames: written through the sealed write path,
// deleted when frames expire, and all deleted by the custody erase, whose
// failure names the first storage error.
#include <gtest/gtest.h>

#include "engine_storage_fixture.h"
#include "reliability/custody/custody_entry.h"
#include "reliability/custody/custody_store.h"

namespace velkor::engine {
namespace {

using protocol::StateStoreError;
using protocol::testing::FaultInjectingStorage;
using protocol::testing::MemoryStateStorage;
using protocol::testing::StorageOp;
using reliability::custody::CustodyEntry;
using testing::StoredEngine;

// The ID follows from n alone, so entry_n(1, 0) can be used later to look up a record stored with
// another time.
CustodyEntry entry_n(std::uint8_t n, std::int64_t accepted_at_ms) { return testing::custody_entry_n(n, accepted_at_ms); }

// Puts the frame in both places where a held frame lives, the stored record and the in-memory
// store, which the sweep and the erase must keep in step.
void hold(Velkor& engine, const CustodyEntry& entry) {
  ASSERT_TRUE(engine.store_custody_record(entry));
  engine.custody().insert(entry);
}

TEST(CustodyRecords, StoredSealedAndErasedWithEveryListedRecord) {
  StoredEngine stored;
  for (std::uint8_t n = 1; n <= 3; ++n) hold(stored.engine(), entry_n(n, 0));
  // Written straight to the store with no matching frame in memory, so erasing only the held
  // frames would leave it behind. The erase has to list the category too.
  stored.state->put("custody_entries", "left-by-an-earlier-launch", Bytes{1});
  for (std::uint8_t n = 1; n <= 3; ++n) {
    const Bytes* record = stored.state->find("custody_entries", entry_n(n, 0).message.id.to_string());
    ASSERT_NE(record, nullptr);
    // A sealed record begins with this marker, whereas plain JSON would begin with a brace.
    EXPECT_EQ(as_text(*record).substr(0, 4), "VKS1");
  }
  ASSERT_TRUE(stored.engine().erase_custody());
  EXPECT_TRUE(stored.records->empty());
}

// The second delete fails once. The erase goes on to the third frame, then lists what is left and
// deletes the failed record on that pass. It still returns the first error, although nothing
// remains stored.
TEST(CustodyRecords, EraseTriesEveryRecordAndReportsTheFirstFailure) {
  auto inner = std::make_shared<MemoryStateStorage>();
  auto failing =
      std::make_shared<FaultInjectingStorage>(inner, StorageOp::Delete, 2, StateStoreError::delete_failed("io"));
  StoredEngine stored(failing);
  for (std::uint8_t n = 1; n <= 3; ++n) hold(stored.engine(), entry_n(n, 0));
  auto erased = stored.engine().erase_custody();
  ASSERT_FALSE(erased);
  EXPECT_EQ(erased.error().kind(), ProtocolError::Kind::Internal);
  EXPECT_NE(erased.error().display().find("failed to delete every custody record: Failed to delete protocol state: io"),
            std::string::npos)
      << erased.error().display();
  // The frames leave memory even when a delete fails.
  EXPECT_TRUE(stored.engine().custody().empty());
  EXPECT_TRUE(inner->records()->empty());  // the listing pass deleted the one that failed
}

TEST(CustodyRecords, ExpiredFramesLoseTheirRecordsAtTheSweep) {
  StoredEngine stored;
  Velkor& engine = stored.engine();
  ASSERT_TRUE(engine.start());
  stored.fixture.clock->advance_secs(60);
  const std::int64_t now_ms = stored.fixture.clock->now_unix_millis();
  const auto hold_ms = static_cast<std::int64_t>(engine.custody().config().hold_ms);
  // One millisecond past the hold time, so process() must remove this frame's record while the
  // frame accepted now keeps its own.
  hold(engine, entry_n(1, now_ms - hold_ms - 1));
  hold(engine, entry_n(2, now_ms));
  ASSERT_TRUE(engine.process());
  EXPECT_EQ(stored.state->find("custody_entries", entry_n(1, 0).message.id.to_string()), nullptr);
  EXPECT_NE(stored.state->find("custody_entries", entry_n(2, 0).message.id.to_string()), nullptr);
}

}  // namespace
}  // namespace velkor::engine
