/*
 * Tests the store that keeps frames for their depositors in insertion order, with entry and byte
 * totals. A frame is inserted, offered by select_for_neighbor and put in flight toward one
 * neighbour by mark_queued; then release_forward_hold or end_redelivery makes it idle again, or
 * complete_handover removes it. The set of tried neighbours on the entry links these attempts,
 * because it affects who is offered the frame next. Expiry takes the time as an argument, so no
 * test waits on a clock.
 */
#include "reliability/custody/custody_store.h"

#include <gtest/gtest.h>

#include <limits>

#include "reliability/custody/fixtures.h"

namespace velkor::reliability::custody {
namespace {

using testing::find_log;
using testing::frame;
using testing::id_n;

// The depositor is also the frame's sender, so the name is copied into the frame first and moved
// into the entry later. The size must be taken before message is moved, or it would measure a
// moved-from frame.
CustodyEntry entry(std::uint64_t n, std::string depositor = "alice", std::string recipient = "bob",
                   std::int64_t accepted_at_ms = 0) {
  core::Message message = frame(n, depositor, std::move(recipient));
  const std::uint64_t size = custody_footprint(message);
  return CustodyEntry{.message = std::move(message),
                      .depositor = std::move(depositor),
                      .custody_class = "data",
                      .handover_neighbor = std::nullopt,
                      .tried_neighbors = {},
                      .accepted_at_ms = accepted_at_ms,
                      .size = size};
}

std::vector<Uuid> order_of(const CustodyStore& store) { return {store.order().begin(), store.order().end()}; }

TEST(CustodyFootprint, CountsTheTextFieldsMetadataBinaryAndMedia) {
  core::Message m = frame(1, "al", "bo");  // content 11 bytes
  m.app_id = "app";
  m.metadata = {{"__custody", "data"}, {"k", ""}};
  m.binary_content = Bytes(7, 0);
  m.media_metadata.emplace();
  m.media_metadata->mime_type = "image/png";
  m.media_metadata->file_name = "a.png";
  m.media_metadata->file_size = 999;
  m.ttl = 200;  // numbers and ids never count
  // The terms are content, sender, recipient, app id, the two metadata pairs (9 + 4 and 1 + 0),
  // binary content, MIME type and file name, 53 bytes in all. The thumbnail set below counts by
  // the length of its base64 text, 4 more, which makes 57.
  EXPECT_EQ(custody_footprint(m), 11u + 2 + 2 + 3 + (9 + 4) + 1 + 7 + 9 + 5);
  m.media_metadata->thumbnail_base64 = "QUJD";
  m.media_metadata->download_url = "https://x";  // not part of the footprint
  EXPECT_EQ(custody_footprint(m), 11u + 2 + 2 + 3 + (9 + 4) + 1 + 7 + 9 + 5 + 4);
}

TEST(CustodyStore, InsertAndRemoveKeepTheAccounting) {
  CustodyStore store(testing::enabled_config());
  store.insert(entry(1, "alice"));
  store.insert(entry(2, "carol"));
  store.insert(entry(3, "alice"));
  const std::uint64_t alice_frame = custody_footprint(frame(1, "alice"));
  const std::uint64_t carol_frame = custody_footprint(frame(2, "carol"));
  // Each frame is 11 + 5 + 3 + 3 = 22 bytes, so alice accounts for 44 of the store's 66.
  EXPECT_EQ(store.usage("alice"), (DepositorUsage{2, 2 * alice_frame}));
  EXPECT_EQ(store.usage("carol"), (DepositorUsage{1, carol_frame}));
  EXPECT_EQ(store.total_entries(), 3u);
  EXPECT_EQ(store.total_bytes(), 2 * alice_frame + carol_frame);
  EXPECT_EQ(order_of(store), (std::vector<Uuid>{id_n(1), id_n(2), id_n(3)}));

  auto removed = store.remove(id_n(2));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->depositor, "carol");
  // A depositor whose last frame is gone reads as zero usage.
  EXPECT_EQ(store.usage("carol"), DepositorUsage{});
  EXPECT_EQ(order_of(store), (std::vector<Uuid>{id_n(1), id_n(3)}));
  EXPECT_FALSE(store.remove(id_n(2)));
  EXPECT_FALSE(store.holds(id_n(2)));
  EXPECT_EQ(store.total_entries(), 2u);
  EXPECT_EQ(store.total_bytes(), 2 * alice_frame);

  // Inserting under a held id replaces the frame without skewing the totals.
  store.insert(entry(1, "alice", "dave"));
  EXPECT_EQ(store.total_entries(), 2u);
  EXPECT_EQ(store.usage("alice").entries, 2u);
  // The replacement joins the back of the order, so id 1 now follows id 3. Its recipient is one
  // letter longer, 23 bytes against 22, so the totals must drop the old entry's size and not
  // assume the two are equal.
  EXPECT_EQ(order_of(store), (std::vector<Uuid>{id_n(3), id_n(1)}));
  EXPECT_EQ(store.find(id_n(1))->message.recipient, "dave");

  const CustodyStats stats = store.stats();
  EXPECT_EQ(stats.held_entries, 2u);
  EXPECT_EQ(stats.held_bytes, store.total_bytes());
}

TEST(CustodyStore, SelectForNeighborRules) {
  CustodyStore store(testing::enabled_config());
  store.insert(entry(1, "alice", "bob"));  // idle, nobody tried
  store.insert(entry(2, "alice", "bob"));  // in flight toward carol
  store.insert(entry(3, "alice", "bob"));  // tried by bob and carol, idle
  store.insert(entry(4, "alice", "bob"));  // 64 neighbours tried
  store.insert(entry(5, "bob", "alice"));  // deposited by bob
  store.mark_queued(id_n(2), "carol");
  store.mark_queued(id_n(3), "bob");
  // Ending a redelivery clears the neighbour in flight but leaves the name in the tried set, which
  // makes frame 3 idle yet closed to carol.
  store.end_redelivery(id_n(3));
  store.mark_queued(id_n(3), "carol");
  store.end_redelivery(id_n(3));
  // The names n0 to n63 bring frame 4 exactly to the limit of 64, so dave is not offered it
  // although he never tried it; its recipient bob still is.
  for (int i = 0; i < 64; ++i) {
    store.mark_queued(id_n(4), "n" + std::to_string(i));
    store.end_redelivery(id_n(4));
  }

  struct Case {
    std::string neighbor;
    std::vector<Uuid> expected;
  };
  // Each list keeps insertion order. For carol, frame 2 is in flight, frame 3 was already tried
  // and frame 4 is at its limit, which leaves 1 and 5. Frame 2 is in no list, because a frame in
  // flight is withheld even from its recipient.
  const Case cases[] = {
      // The recipient is offered everything idle, even frames it already tried, never its own deposits.
      {"bob", {id_n(1), id_n(3), id_n(4)}},
      // The depositor is never offered its own frames; it is the recipient of frame 5.
      {"alice", {id_n(5)}},
      {"carol", {id_n(1), id_n(5)}},
      // A fresh neighbour gets what has fewer than 64 tried neighbours.
      {"dave", {id_n(1), id_n(3), id_n(5)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store.select_for_neighbor(c.neighbor), c.expected) << c.neighbor;
  }
}

TEST(CustodyStore, HandOverLifecycle) {
  platform::log::ScopedCapture capture;
  CustodyStore store(testing::enabled_config());
  store.insert(entry(1));

  store.mark_queued(id_n(1), "carol");
  EXPECT_EQ(store.find(id_n(1))->handover_neighbor, "carol");
  auto queued = find_log(capture.sink(), "Queued a held frame toward a neighbor");
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->level, platform::log::Level::Debug);
  EXPECT_EQ(queued->target, "velkor::protocol::custodian");
  EXPECT_EQ(testing::field(*queued, "message_id"), id_n(1).to_string());
  EXPECT_EQ(testing::field(*queued, "neighbor"), "carol");
  EXPECT_EQ(testing::field(*queued, "cause"), "custody_redelivery");
  EXPECT_TRUE(store.select_for_neighbor("bob").empty());

  // Dropped untried (past the drop point): carol is untried again.
  store.release_forward_hold(id_n(1));
  EXPECT_FALSE(store.find(id_n(1))->handover_neighbor);
  EXPECT_TRUE(store.find(id_n(1))->tried_neighbors.empty());
  EXPECT_EQ(store.select_for_neighbor("carol"), std::vector<Uuid>{id_n(1)});
  store.release_forward_hold(id_n(1));  // nothing in flight: no change
  EXPECT_TRUE(store.find(id_n(1))->tried_neighbors.empty());

  // Tried and failed: carol stays tried.
  store.mark_queued(id_n(1), "carol");
  store.end_redelivery(id_n(1));
  EXPECT_FALSE(store.find(id_n(1))->handover_neighbor);
  EXPECT_TRUE(store.find(id_n(1))->tried_neighbors.contains("carol"));
  EXPECT_TRUE(store.select_for_neighbor("carol").empty());
  store.end_redelivery(id_n(9));  // an outcome for a frame no longer held still counts
  // Both end_redelivery calls count, for the held frame and the unknown one; the
  // release_forward_hold calls above add nothing.
  EXPECT_EQ(store.stats().redeliveries_not_direct, 2u);

  store.mark_queued(id_n(1), "bob");
  // Completion removes the frame and counts it as delivered. The second call finds nothing,
  // returns false and leaves the count at 1.
  EXPECT_TRUE(store.complete_handover(id_n(1)));
  EXPECT_FALSE(store.holds(id_n(1)));
  EXPECT_FALSE(store.complete_handover(id_n(1)));
  EXPECT_EQ(store.stats().delivered, 1u);
  store.mark_queued(id_n(1), "bob");  // not held: ignored
  EXPECT_TRUE(store.empty());
}

TEST(CustodyStore, ExpiryKeepsAFrameWhoseAgeEqualsTheHold) {
  platform::log::ScopedCapture capture;
  protocol::CustodyConfig config = testing::enabled_config();
  config.hold_ms = 1000;
  CustodyStore store(config);
  store.insert(entry(1, "alice", "bob", 0));
  store.insert(entry(2, "alice", "bob", 1));

  // At 1000 frame 1 is exactly as old as the hold and stays. At 1001 it goes, while frame 2,
  // accepted at 1, has only just reached the limit and lasts until 1002. A pass that removes
  // nothing writes no log line.
  EXPECT_TRUE(store.expire(1000).empty());
  EXPECT_FALSE(find_log(capture.sink(), "Expired held frames at the end of their hold"));
  EXPECT_EQ(store.expire(1001), std::vector<Uuid>{id_n(1)});
  EXPECT_EQ(store.stats().expired, 1u);
  EXPECT_EQ(store.total_entries(), 1u);
  auto logged = find_log(capture.sink(), "Expired held frames at the end of their hold");
  ASSERT_TRUE(logged);
  EXPECT_EQ(testing::field(*logged, "count"), "1");
  EXPECT_EQ(store.expire(1002), std::vector<Uuid>{id_n(2)});
}

TEST(CustodyStore, ExpiryAgeAndHoldSaturate) {
  protocol::CustodyConfig config = testing::enabled_config();
  config.hold_ms = std::numeric_limits<std::uint64_t>::max();  // capped at 2^63 - 1
  CustodyStore store(config);
  // The true age at the check is 2^64 - 1. It saturates to 2^63 - 1, which equals the capped hold,
  // and a frame of equal age is kept.
  store.insert(entry(1, "alice", "bob", std::numeric_limits<std::int64_t>::min()));
  EXPECT_TRUE(store.expire(std::numeric_limits<std::int64_t>::max()).empty());

  config.hold_ms = 5;
  CustodyStore short_hold(config);
  short_hold.insert(entry(1, "alice", "bob", std::numeric_limits<std::int64_t>::max()));  // accepted in the future
  EXPECT_TRUE(short_hold.expire(std::numeric_limits<std::int64_t>::min()).empty());
  // This age saturates too and far exceeds the hold of 5; a wrapping subtraction would give -1 and
  // keep the frame. Frame 1 has age 0 at that moment and stays.
  short_hold.insert(entry(2, "alice", "bob", std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(short_hold.expire(std::numeric_limits<std::int64_t>::max()), std::vector<Uuid>{id_n(2)});
}

TEST(CustodyStore, EraseDropsEverythingAndResetsTheCounters) {
  CustodyStore store(testing::enabled_config());
  store.insert(entry(1, "alice"));
  store.insert(entry(2, "carol"));
  store.count_taken();
  store.count_receipt_refused();
  store.count_refusal({CustodyRefusal::Kind::Battery});
  store.end_redelivery(id_n(1));

  EXPECT_EQ(store.erase(), (std::vector<Uuid>{id_n(1), id_n(2)}));
  // Comparing with a default CustodyStats covers the event counters raised above as well as the
  // held totals, so erase has to reset both.
  EXPECT_EQ(store.stats(), CustodyStats{});
  EXPECT_TRUE(store.empty());
  EXPECT_TRUE(store.order().empty());
  EXPECT_EQ(store.usage("alice"), DepositorUsage{});
  EXPECT_EQ(store.total_bytes(), 0u);

  store.insert(entry(3, "alice"));  // still usable
  EXPECT_EQ(store.stats().held_entries, 1u);
}

}  // namespace
}  // namespace velkor::reliability::custody
