// What the pending decryption queue logs and counts: the cadence of drop,
// eviction-failure and limit-hit warnings, the pressure warnings, and the
// reports of broken bookkeeping.
#include <gtest/gtest.h>

#include "fixtures.h"

namespace velkor::protocol {
namespace {

using platform::log::Level;
using testing::field;
using testing::queue_config;
using testing::QueueFixture;
using testing::records_named;

// Keeps the order of the records and yields one value per record, so a comparison checks both how
// many warnings came and when.
std::vector<std::string> values_of(const std::vector<platform::log::Record>& records, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& r : records) values.push_back(field(r, name));
  return values;
}

// One held message from A, then `refusals` more refused at the per-peer limit.
void refuse_repeatedly(QueueFixture& f, int refusals) {
  // With room for one, message 0 fills the peer and stays. DropNewest then refuses every later
  // message for the same reason and limit, so the number of a message is also the running count of
  // its drop.
  const auto config = queue_config(1, 10, OverflowPolicy::DropNewest);
  ASSERT_TRUE(f.park(config, "A", 0).accepted);
  for (int n = 1; n <= refusals; ++n) ASSERT_TRUE(f.park(config, "A", static_cast<std::uint64_t>(n)).refused);
}

// The warning cadence belongs to one pair of reason and limit. All 200 refusals share the pair
// overflow_drop_newest and per_peer, which gives warnings at 1, 100 and 200.
TEST(DecryptionQueueReportsTest, DropWarningsComeAtTheFirstAndEveryHundredthDropOfAKey) {
  QueueFixture f;
  platform::log::ScopedCapture capture;
  refuse_repeatedly(f, 200);

  const auto warnings = records_named(capture.sink(), "Pending encrypted message drops continuing");
  EXPECT_EQ(values_of(warnings, "drops"), (std::vector<std::string>{"1", "100", "200"}));
  EXPECT_EQ(warnings[0].level, Level::Warn);
  EXPECT_EQ(warnings[0].target, "velkor::protocol::decryption_queue");
  EXPECT_EQ(field(warnings[0], "reason"), "overflow_drop_newest");
  EXPECT_EQ(field(warnings[0], "limit_triggered"), "per_peer");
  EXPECT_EQ(field(warnings[0], "queue_size"), "1");

  const auto drops = records_named(capture.sink(), "Dropped pending encrypted message");
  // Unlike the warnings, the debug record is written for every single drop and carries the
  // message's own id.
  ASSERT_EQ(drops.size(), 200U);
  EXPECT_EQ(drops[0].level, Level::Debug);
  EXPECT_EQ(field(drops[0], "peer_id"), "A");
  EXPECT_EQ(field(drops[0], "message_id"), testing::numbered_id(1).to_string());
  EXPECT_EQ(field(drops[0], "overflow_policy"), "DropNewest");
  EXPECT_EQ(field(drops[0], "limit_triggered"), "per_peer");
  EXPECT_EQ(f.queue.drop_count(DropReason::OverflowDropNewest, DropLimit::PerPeer), 200U);
  EXPECT_EQ(f.queue.counters().overflow_drops, 200U);
  // The refused messages were never stored, so nothing was evicted.
  EXPECT_EQ(f.queue.counters().evictions, 0U);
}

// The hits are counted per peer, apart from the drop counters. Of 25 hits, the 10th and the 20th
// are reported.
TEST(DecryptionQueueReportsTest, PeerHittingItsLimitIsReportedEveryTenthTime) {
  QueueFixture f;
  platform::log::ScopedCapture capture;
  refuse_repeatedly(f, 25);
  const auto warnings = records_named(capture.sink(), "Peer repeatedly hitting pending queue limits");
  EXPECT_EQ(values_of(warnings, "overflow_hits"), (std::vector<std::string>{"10", "20"}));
  EXPECT_EQ(field(warnings[0], "peer_id"), "A");
  EXPECT_EQ(field(warnings[0], "per_peer_limit"), "1");
  // The count survives because A still holds message 0.
  EXPECT_EQ(f.queue.limit_hits("A"), 25U);
}

TEST(DecryptionQueueReportsTest, EvictionFailuresWarnAtTheFirstAndEveryTenthOtherwiseDebug) {
  QueueFixture f;
  // No room at all for a peer: there is never anything of its own to evict.
  const auto config = queue_config(0, 10, OverflowPolicy::DropOldest);
  platform::log::ScopedCapture capture;
  // Each message fails in the same way, so failure number n belongs to message n, and index i in
  // the records below is failure i + 1.
  for (std::uint64_t n = 1; n <= 20; ++n) ASSERT_TRUE(f.park(config, "A", n).refused);

  const auto failures = records_named(capture.sink(), "Pending queue eviction failure detected");
  ASSERT_EQ(failures.size(), 20U);
  std::vector<std::uint64_t> warned;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (failures[i].level == Level::Warn) warned.push_back(i + 1);
  }
  EXPECT_EQ(warned, (std::vector<std::uint64_t>{1, 10, 20}));
  // Index 9 is the tenth failure, one of those raised to a warning. The warning carries the
  // running count; the debug record at index 1 lacks the field.
  EXPECT_EQ(field(failures[9], "failures"), "10");
  EXPECT_EQ(field(failures[9], "queue_size"), "0");
  EXPECT_EQ(field(failures[0], "detail"), "drop_oldest failed to evict per-peer oldest");
  EXPECT_EQ(field(failures[0], "limit_triggered"), "per_peer");
  EXPECT_EQ(field(failures[0], "message_id"), testing::numbered_id(1).to_string());
  EXPECT_EQ(field(failures[1], "failures"), "<absent>");
  EXPECT_EQ(field(failures[1], "detail"), "drop_oldest failed to evict per-peer oldest");
  EXPECT_EQ(f.queue.counters().eviction_failures, 20U);
  // A peer whose messages were all refused must not leave an empty list behind.
  EXPECT_EQ(f.queue.peers_held(), 0U);
}

// Only one message is evicted per enqueue for the per-peer count. Four held under a new limit of 2
// become three, which is still too many, so message 1 is lost and message 5 is refused as well.
TEST(DecryptionQueueReportsTest, LoweredPeerLimitEvictsOneAndRefusesWhileStillSaturated) {
  QueueFixture f;
  for (std::uint64_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(f.park(queue_config(10, 10, OverflowPolicy::DropOldest), "A", n).accepted);
  }
  platform::log::ScopedCapture capture;
  const auto result = f.park(queue_config(2, 10, OverflowPolicy::DropOldest), "A", 5);
  EXPECT_TRUE(result.refused);
  EXPECT_EQ(testing::numbers_of(result.dropped), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(f.held("A"), (std::vector<std::uint64_t>{2, 3, 4}));
  const auto failures = records_named(capture.sink(), "Pending queue eviction failure detected");
  ASSERT_EQ(failures.size(), 1U);
  EXPECT_EQ(field(failures[0], "detail"), "per-peer limit still saturated after eviction");
  // The incoming message is counted under overflow_drop_newest although the policy is DropOldest,
  // next to the one real eviction.
  EXPECT_EQ(f.queue.drop_counters(), (std::map<std::string, std::uint64_t>{{"overflow_drop_newest:per_peer", 1},
                                                                           {"overflow_drop_oldest:per_peer", 1}}));
}

TEST(DecryptionQueueReportsTest, GlobalPressureWarningsNameTheirLimits) {
  QueueFixture f;
  platform::log::ScopedCapture capture;
  // The per-peer limit of 5 is out of reach with one message each, so the third sender can only
  // meet the global limit of 2.
  auto config = queue_config(5, 2, OverflowPolicy::DropNewest);
  ASSERT_TRUE(f.park(config, "A", 1).accepted);
  ASSERT_TRUE(f.park(config, "B", 2).accepted);
  ASSERT_TRUE(f.park(config, "C", 3).refused);
  const auto count = records_named(capture.sink(), "Pending encrypted queue at global pressure limit");
  ASSERT_EQ(count.size(), 1U);
  EXPECT_EQ(field(count[0], "queue_size"), "2");
  EXPECT_EQ(field(count[0], "global_limit"), "2");

  // The count limit is raised to 10 so that the two messages still held no longer reach it and the
  // byte budget alone decides.
  config = queue_config(5, 10, OverflowPolicy::DropNewest);
  config.max_bytes_global = 20;
  ASSERT_TRUE(f.park(config, "C", 4).refused);  // 14 + 7 > 20
  const auto bytes = records_named(capture.sink(), "Pending encrypted queue at global byte budget");
  ASSERT_EQ(bytes.size(), 1U);
  EXPECT_EQ(field(bytes[0], "queue_bytes"), "14");
  EXPECT_EQ(field(bytes[0], "global_bytes_limit"), "20");
}

TEST(DecryptionQueueReportsTest, BrokenCountsAreReportedNotRepaired) {
  QueueFixture f;
  const auto config = queue_config(5, 10, OverflowPolicy::DropOldest);
  ASSERT_TRUE(f.park(config, "A", 1).accepted);
  // Raises the stored total to 2 while one message is held. The per-peer sum and the live count
  // are taken from the real entries and stay at 1, which is the mismatch to be reported.
  DecryptionQueueTestAccess::total_count(f.queue) += 1;
  platform::log::ScopedCapture capture;
  // Draining a peer that holds nothing changes no entry but still runs the check, so the record
  // shows the damage as it was made.
  EXPECT_TRUE(f.queue.drain_for_peer(config, "nobody").empty());
  const auto violations = records_named(capture.sink(), "Pending queue invariant violation detected");
  ASSERT_EQ(violations.size(), 1U);
  EXPECT_EQ(field(violations[0], "context"), "drain_for_peer");
  EXPECT_EQ(field(violations[0], "per_peer_sum"), "1");
  EXPECT_EQ(field(violations[0], "live_count"), "1");
  EXPECT_EQ(field(violations[0], "current_gauge"), "2");
  EXPECT_EQ(field(violations[0], "total"), "2");
  EXPECT_EQ(field(violations[0], "violations"), "1");
  ASSERT_TRUE(f.park(config, "A", 2).accepted);
  EXPECT_EQ(f.queue.counters().invariant_violations, 2U);
  // The wrong total is carried on, not reset: 2 plus the newly accepted message gives 3, and that
  // enqueue reports a second violation.
  EXPECT_EQ(f.queue.total_count(), 3U);
}

// The check is spaced out as the number of peers grows. With 100 peers held it must come within
// 100 operations, but not at the first one after the damage.
TEST(DecryptionQueueReportsTest, WithManyPeersTheCheckRunsOncePerAsManyOperationsAsPeers) {
  QueueFixture f;
  const auto config = queue_config(5, 1000, OverflowPolicy::DropOldest);
  for (std::uint64_t n = 0; n < 100; ++n) ASSERT_TRUE(f.park(config, "P" + std::to_string(n), n).accepted);
  DecryptionQueueTestAccess::total_count(f.queue) += 1;
  platform::log::ScopedCapture capture;
  int operations = 0;
  // The bound of 200 ends the loop even if the check never runs; the assertion on operations then
  // fails instead of the test hanging.
  while (records_named(capture.sink(), "Pending queue invariant violation detected").empty() && operations < 200) {
    f.queue.drain_for_peer(config, "nobody");
    ++operations;
  }
  EXPECT_GT(operations, 1);
  EXPECT_LE(operations, 100);
  EXPECT_EQ(f.queue.counters().invariant_violations, 1U);
}

TEST(DecryptionQueueReportsTest, GlobalEvictionThatFindsNothingRefusesTheMessage) {
  QueueFixture f;
  const auto config = queue_config(5, 2, OverflowPolicy::DropOldest);
  ASSERT_TRUE(f.park(config, "A", 1).accepted);
  ASSERT_TRUE(f.park(config, "B", 2).accepted);
  // Points the oldest reference, A's message with sequence 0, at a peer that does not exist. The
  // eviction that C's message needs then looks up an entry it cannot find.
  DecryptionQueueTestAccess::global_order(f.queue).front().peer = "ghost";
  platform::log::ScopedCapture capture;

  auto result = f.park(config, "C", 3);
  EXPECT_TRUE(result.refused);
  const auto lost = records_named(capture.sink(), "Failed to evict pending message by global order reference");
  ASSERT_EQ(lost.size(), 1U);
  EXPECT_EQ(field(lost[0], "peer_id"), "ghost");
  EXPECT_EQ(field(lost[0], "sequence"), "0");

  // Now the order list is empty while the total still stands at the limit of 2, so there is no
  // reference left to try.
  DecryptionQueueTestAccess::global_order(f.queue).clear();
  result = f.park(config, "C", 4);
  EXPECT_TRUE(result.refused);
  const auto failures = records_named(capture.sink(), "Pending queue eviction failure detected");
  ASSERT_EQ(failures.size(), 2U);
  EXPECT_EQ(field(failures[1], "detail"), "drop_oldest failed to evict global oldest");
  EXPECT_EQ(field(failures[1], "limit_triggered"), "global");
  EXPECT_EQ(f.queue.drop_count(DropReason::OverflowDropNewest, DropLimit::Global), 2U);
  // Neither failed eviction touched the messages of A and B.
  EXPECT_EQ(f.queue.total_count(), 2U);
}

}  // namespace
}  // namespace velkor::protocol
