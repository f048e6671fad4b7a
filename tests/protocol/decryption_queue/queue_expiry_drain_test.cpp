// Age limits and drains of the pending decryption queue: the TTL boundary,
// the bounded global sweep, the expiry an enqueue runs on its way in, the
// first-received time of restored messages, and what a drain leaves behind.
#include <gtest/gtest.h>

#include "fixtures.h"

namespace velkor::protocol {
namespace {

using testing::numbers_of;
using testing::queue_config;
using testing::QueueFixture;

// The config takes the TTL in milliseconds while the expiry calls take nanoseconds, so this is
// 30,000,000,000 there. Advancing the clock by exactly this much already makes a message expire.
constexpr std::uint64_t kTtlMs = 30'000;

// The expiry calls are given the time as an argument, so a test can pass the fixture's time or any
// other moment.
std::int64_t now_of(const QueueFixture& f) { return f.clock->now_unix_nanos(); }

TEST(DecryptionQueueExpiryTest, EntryExpiresAtExactlyTheTtl) {
  QueueFixture f;
  const auto config = queue_config(5, 10, OverflowPolicy::DropOldest, kTtlMs);
  ASSERT_TRUE(f.park(config, "A", 1).accepted);
  const std::int64_t t0 = now_of(f);
  // The clock stands still here; only the time passed in changes. One nanosecond before the TTL
  // the entry lives, and at an age equal to the TTL it is dropped.
  EXPECT_TRUE(f.queue.expire_peer(config, "A", t0 + 29'999'999'999).empty());
  EXPECT_TRUE(f.queue.expire_all(config, t0 + 29'999'999'999, 256).empty());
  const auto dropped = f.queue.expire_peer(config, "A", t0 + 30'000'000'000);
  ASSERT_EQ(numbers_of(dropped), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(dropped[0].reason, DropReason::TtlExpired);
  EXPECT_EQ(f.queue.drop_counters(), (std::map<std::string, std::uint64_t>{{"ttl_expired:ttl", 1}}));
  EXPECT_EQ(f.queue.counters().expirations, 1U);
  // An expiry counts twice: as an expiration and also as an eviction.
  EXPECT_EQ(f.queue.counters().evictions, 1U);
  // When its last entry expires, the peer itself is removed as well.
  EXPECT_EQ(f.queue.peers_held(), 0U);
  EXPECT_EQ(f.queue.count_gauge(), 0U);
}

TEST(DecryptionQueueExpiryTest, PeerExpiryStopsAtTheFirstLiveEntry) {
  QueueFixture f;
  const auto config = queue_config(5, 10, OverflowPolicy::DropOldest, kTtlMs);
  ASSERT_TRUE(f.park(config, "A", 1).accepted);
  ASSERT_TRUE(f.park(config, "A", 2).accepted);
  f.clock->advance_secs(10);
  ASSERT_TRUE(f.park(config, "A", 3).accepted);
  ASSERT_TRUE(f.park(config, "B", 4).accepted);
  // Messages 1 and 2 are now 35 s old and past the TTL of 30 s; 3 and B's 4 are 25 s old and stay.
  f.clock->advance_secs(25);
  EXPECT_EQ(numbers_of(f.queue.expire_peer(config, "A", now_of(f))), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(f.held("A"), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(f.held("B"), (std::vector<std::uint64_t>{4}));
}

TEST(DecryptionQueueExpiryTest, SweepDropsAtMostTheLimitPerCall) {
  QueueFixture f;
  const auto config = queue_config(300, 300, OverflowPolicy::DropOldest, kTtlMs);
  // Spreads the messages over seven peers in turn, so a sweep that went peer by peer would not
  // return them in the order of their numbers.
  for (std::uint64_t n = 0; n < 300; ++n) ASSERT_TRUE(f.park(config, "P" + std::to_string(n % 7), n).accepted);
  f.clock->advance_millis(kTtlMs);

  platform::log::ScopedCapture capture;
  const auto first = f.queue.expire_all(config, now_of(f), 256);
  // All 300 have expired, but one call may drop 256, which leaves 44 for the next call.
  ASSERT_EQ(first.size(), 256U);
  for (std::uint64_t n = 0; n < 256; ++n) EXPECT_EQ(testing::id_number(first[n].entry.message.id), n);
  EXPECT_EQ(f.queue.total_count(), 44U);
  const auto second = f.queue.expire_all(config, now_of(f), 256);
  EXPECT_EQ(second.size(), 44U);
  EXPECT_EQ(f.queue.total_count(), 0U);
  EXPECT_EQ(f.queue.peers_held(), 0U);
  // The list of references shared by all peers must empty together with the entries.
  EXPECT_TRUE(f.queue.global_order().empty());

  const auto spikes = testing::records_named(capture.sink(), "Pending encrypted message TTL eviction spike");
  // Each sweep warns for itself with its own count. Unlike the warning for a single peer, this one
  // names no peer.
  ASSERT_EQ(spikes.size(), 2U);
  EXPECT_EQ(testing::field(spikes[0], "expired"), "256");
  EXPECT_EQ(testing::field(spikes[0], "ttl_ms"), "30000");
  EXPECT_EQ(testing::field(spikes[0], "peer_id"), "<absent>");
  EXPECT_EQ(testing::field(spikes[1], "expired"), "44");
}

TEST(DecryptionQueueExpiryTest, SweepStopsAtTheOldestLiveEntry) {
  QueueFixture f;
  const auto config = queue_config(5, 10, OverflowPolicy::DropOldest, kTtlMs);
  ASSERT_TRUE(f.park(config, "A", 1).accepted);
  f.clock->advance_secs(20);
  ASSERT_TRUE(f.park(config, "B", 2).accepted);
  // A's message is now exactly 30 s old and B's is 10 s old, so the sweep ends after one drop.
  f.clock->advance_secs(10);
  EXPECT_EQ(numbers_of(f.queue.expire_all(config, now_of(f), 256)), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(f.held("B"), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(f.queue.expire_all(config, now_of(f), 0).empty());
}

TEST(DecryptionQueueExpiryTest, PeerSpikeWarningNamesThePeerFromTwentyFiveOn) {
  // The two counts sit on either side of the threshold: 24 expired messages log nothing, 25 log
  // one warning. Each count gets a fresh queue, so no messages carry over.
  for (std::uint64_t count : {24U, 25U}) {
    QueueFixture f;
    const auto config = queue_config(100, 100, OverflowPolicy::DropOldest, kTtlMs);
    for (std::uint64_t n = 0; n < count; ++n) ASSERT_TRUE(f.park(config, "A", n).accepted);
    platform::log::ScopedCapture capture;
    f.clock->advance_millis(kTtlMs);
    EXPECT_EQ(f.queue.expire_peer(config, "A", now_of(f)).size(), count);
    const auto spikes = testing::records_named(capture.sink(), "Pending encrypted message TTL eviction spike");
    ASSERT_EQ(spikes.size(), count == 25 ? 1U : 0U) << count;
    if (count == 25) {
      EXPECT_EQ(spikes[0].level, platform::log::Level::Warn);
      EXPECT_EQ(testing::field(spikes[0], "peer_id"), "A");
      EXPECT_EQ(testing::field(spikes[0], "expired"), "25");
    }
  }
}

TEST(DecryptionQueueExpiryTest, EnqueueFirstDropsThePeersExpiredThenUpToSixtyFourOthers) {
  QueueFixture f;
  // The limits leave room for all 71 messages, so the drops below can come from the TTL alone.
  const auto config = queue_config(100, 200, OverflowPolicy::DropOldest, kTtlMs);
  for (std::uint64_t n = 0; n < 70; ++n) ASSERT_TRUE(f.park(config, "B", n).accepted);
  ASSERT_TRUE(f.park(config, "A", 100).accepted);
  f.clock->advance_millis(kTtlMs);
  const auto result = f.park(config, "A", 101);
  ASSERT_TRUE(result.accepted);
  // Message 100 was parked after all of B's, yet it comes first: the sender's own queue is cleaned
  // before the sweep over the others, which stops after 64 of B's 70.
  std::vector<std::uint64_t> expected{100};
  for (std::uint64_t n = 0; n < 64; ++n) expected.push_back(n);
  EXPECT_EQ(numbers_of(result.dropped), expected);
  EXPECT_EQ(f.queue.total_count(), 7U);  // six of B left, and A's new one
}

TEST(DecryptionQueueExpiryTest, RestoredMessageKeepsItsFirstReceivedTime) {
  QueueFixture f;
  const auto config = queue_config(5, 10, OverflowPolicy::DropOldest, kTtlMs);
  const std::int64_t now_ms = f.clock->now_unix_millis();
  // The last argument is the first-received time in Unix milliseconds. This message starts out 20
  // s old and has 10 s left.
  ASSERT_TRUE(f.queue.enqueue(config, "A", testing::message_from("A", 1), 0, now_ms - 20'000).accepted);
  // Claims to have arrived an hour from now.
  ASSERT_TRUE(f.queue.enqueue(config, "A", testing::message_from("A", 2), 0, now_ms + 3'600'000).accepted);
  EXPECT_EQ(f.queue.entries("A")->at(0).enqueued_at_unix_nanos, (now_ms - 20'000) * 1'000'000);
  // A time from the future counts as now, so it cannot outlive the TTL.
  EXPECT_EQ(f.queue.entries("A")->at(1).enqueued_at_unix_nanos, now_of(f));
  // Message 1 reaches 20 + 10 = 30 s and expires. Message 2 is 10 s old and needs the further 20 s
  // below.
  f.clock->advance_secs(10);
  EXPECT_EQ(numbers_of(f.queue.expire_peer(config, "A", now_of(f))), (std::vector<std::uint64_t>{1}));
  f.clock->advance_secs(20);
  EXPECT_EQ(numbers_of(f.queue.expire_peer(config, "A", now_of(f))), (std::vector<std::uint64_t>{2}));
}

TEST(DecryptionQueueDrainTest, ReturnsThePeersLiveEntriesOldestFirstAndForgetsThePeer) {
  QueueFixture f;
  const auto config = queue_config(2, 10, OverflowPolicy::DropOldest, kTtlMs);
  ASSERT_TRUE(f.park(config, "A", 1).accepted);
  f.clock->advance_secs(20);
  ASSERT_TRUE(f.park(config, "B", 9).accepted);
  for (std::uint64_t n = 2; n <= 4; ++n) ASSERT_TRUE(f.park(config, "A", n).accepted);  // 3 and 4 evict 1 and 2
  // The eviction of 1 by 3 and of 2 by 4 each count as one hit of the limit.
  ASSERT_EQ(f.queue.limit_hits("A"), 2U);
  f.clock->advance_secs(10);  // 1 would have expired now

  const auto drained = f.queue.drain_for_peer(config, "A");
  ASSERT_EQ(drained.size(), 2U);
  EXPECT_EQ(testing::id_number(drained[0].message.id), 3U);
  EXPECT_EQ(testing::id_number(drained[1].message.id), 4U);
  // A drained peer is gone altogether: the lookup gives null instead of an empty list, and the
  // count and the limit hits give no value instead of 0.
  EXPECT_EQ(f.queue.entries("A"), nullptr);
  EXPECT_EQ(f.queue.peer_bytes("A"), 0U);
  EXPECT_EQ(f.queue.peer_count("A"), std::nullopt);
  EXPECT_EQ(f.queue.limit_hits("A"), std::nullopt);
  EXPECT_EQ(f.queue.total_count(), 1U);
  // What remains is B's single message of 7 bytes; the drain must subtract A's share from the
  // totals and no more.
  EXPECT_EQ(f.queue.total_bytes(), 7U);
  EXPECT_EQ(f.queue.count_gauge(), 1U);
  EXPECT_EQ(f.queue.counters().invariant_violations, 0U);
  // Draining an unknown peer is an ordinary case: it returns nothing and is not counted as an
  // inconsistency.
  EXPECT_TRUE(f.queue.drain_for_peer(config, "nobody").empty());
  EXPECT_EQ(f.queue.counters().invariant_violations, 0U);
}

TEST(DecryptionQueueDrainTest, DrainDropsExpiredEntriesWithoutReturningThem) {
  QueueFixture f;
  const auto config = queue_config(5, 10, OverflowPolicy::DropOldest, kTtlMs);
  ASSERT_TRUE(f.park(config, "A", 1).accepted);
  f.clock->advance_secs(15);
  ASSERT_TRUE(f.park(config, "A", 2).accepted);
  // Message 1 is now exactly 30 s old and message 2 is 15 s old, so the drain has one of each kind
  // to deal with.
  f.clock->advance_secs(15);
  const auto drained = f.queue.drain_for_peer(config, "A");
  ASSERT_EQ(drained.size(), 1U);
  EXPECT_EQ(testing::id_number(drained[0].message.id), 2U);
  // The drain returns live entries and no list of drops, so the expired message shows up in this
  // counter instead.
  EXPECT_EQ(f.queue.drop_count(DropReason::TtlExpired, DropLimit::Ttl), 1U);
  EXPECT_EQ(f.queue.total_count(), 0U);
}

TEST(DecryptionQueueDrainTest, DrainedEntriesLeaveTheGlobalOrderBehindTheFront) {
  QueueFixture f;
  const auto config = queue_config(5, 10, OverflowPolicy::DropOldest, kTtlMs);
  ASSERT_TRUE(f.park(config, "A", 1).accepted);
  ASSERT_TRUE(f.park(config, "B", 2).accepted);
  ASSERT_TRUE(f.park(config, "B", 3).accepted);
  // Removes B's entries, but the global order is trimmed from the front, where A's live reference
  // still stands.
  EXPECT_EQ(f.queue.drain_for_peer(config, "B").size(), 2U);
  // B's references stay behind A's live one until A leaves.
  EXPECT_EQ(f.queue.global_order().size(), 3U);
  // With A's entry gone the front is dead, so trimming runs on through B's two old references and
  // empties the list.
  EXPECT_EQ(f.queue.drain_for_peer(config, "A").size(), 1U);
  EXPECT_TRUE(f.queue.global_order().empty());
  EXPECT_EQ(f.queue.live_count(), 0U);
}

TEST(DecryptionQueueDrainTest, DeadReferencesBehindALongLivedEntryStayBounded) {
  QueueFixture f;
  const auto config = queue_config(1, 10, OverflowPolicy::DropOldest, kTtlMs);
  ASSERT_TRUE(f.park(config, "old", 0).accepted);
  // Each message of "flood" evicts the one before it, since a peer may hold one. The references
  // behind "old" would grow to 5001 if dead ones were dropped at the front alone.
  for (std::uint64_t n = 1; n <= 5000; ++n) ASSERT_TRUE(f.park(config, "flood", n).accepted);
  EXPECT_EQ(f.queue.total_count(), 2U);
  EXPECT_LE(f.queue.global_order().size(), 1025U);
  // Clearing out dead references must keep the live ones in order: the oldest entry is still at
  // the front and the newest at the back.
  EXPECT_EQ(f.queue.global_order().front().message_id, testing::numbered_id(0).to_string());
  EXPECT_EQ(f.queue.global_order().back().message_id, testing::numbered_id(5000).to_string());
}

}  // namespace
}  // namespace velkor::protocol
