// The admission rules of the pending decryption queue, one scenario per row:
// what is held before, what arrives, and what is accepted, dropped, refused
// and counted.
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "fixtures.h"

namespace velkor::protocol {
namespace {

using testing::queue_config;
using testing::QueueFixture;

constexpr std::uint64_t kMiB = 1'048'576;
// message_from("A", n, bytes) has size bytes + 6.
constexpr std::size_t content_for_size(std::uint64_t size) { return static_cast<std::size_t>(size - 6); }

// One message of a scenario. Peer names must be one letter long, because the 6 bytes of overhead
// in content_for_size count a one-letter sender.
struct Parked {
  std::string peer;
  std::uint64_t n;
  // The default of 7 means one byte of content. A size below 6 would wrap around in the unsigned
  // subtraction and ask for a huge message.
  std::uint64_t size = 7;
};

// A row where accepted and refused are both false describes a duplicate: it is neither queued nor
// reported. One row does this with the peer already at its limit, so the id check must win over
// the limit check.
struct AdmissionCase {
  std::string name;
  // The two limits here count messages. The byte limits are not part of a row; they stay as
  // queue_config sets them.
  std::uint64_t per_peer;
  std::uint64_t global;
  OverflowPolicy policy;
  std::vector<Parked> before;
  Parked incoming;
  bool accepted;
  bool refused;
  std::vector<std::uint64_t> dropped;  // id numbers, all evicted oldest-first
  // Compared as a whole map with keys of the form reason:limit, so a counter the row does not list
  // makes the test fail.
  std::map<std::string, std::uint64_t> counters;
  // Peers left out here are not checked. An empty list states that the peer holds nothing after
  // the call.
  std::map<std::string, std::vector<std::uint64_t>> held_after;
};

// GoogleTest finds this function by its name and argument type and prints the row's name in
// failure messages instead of a dump of its bytes.
void PrintTo(const AdmissionCase& c, std::ostream* out) { *out << c.name; }

class AdmissionTest : public ::testing::TestWithParam<AdmissionCase> {};

TEST_P(AdmissionTest, AcceptsDropsAndRefusesAsTheLimitsSay) {
  const AdmissionCase& c = GetParam();
  QueueFixture f;
  const auto config = queue_config(c.per_peer, c.global, c.policy);
  for (const auto& p : c.before) {
    // The setup has to be accepted in full, otherwise the final call would meet a different queue
    // from the one the row describes.
    ASSERT_TRUE(f.park(config, p.peer, p.n, content_for_size(p.size)).accepted) << p.peer << p.n;
  }
  const EnqueueResult result = f.park(config, c.incoming.peer, c.incoming.n, content_for_size(c.incoming.size));

  EXPECT_EQ(result.accepted, c.accepted);
  EXPECT_EQ(result.refused.has_value(), c.refused);
  if (result.refused) {
    // The reason is the same under both policies. An oversized message under DropOldest is refused
    // as overflow_drop_newest too, since no eviction could make it fit.
    EXPECT_EQ(result.refused->reason, DropReason::OverflowDropNewest);
    EXPECT_EQ(testing::id_number(result.refused->message.id), c.incoming.n);
  }
  // Covers the evictions of the last call alone, whereas the drop counters below cover the setup
  // as well; a row therefore relies on its setup dropping nothing.
  EXPECT_EQ(testing::numbers_of(result.dropped), c.dropped);
  for (const auto& d : result.dropped) EXPECT_EQ(d.reason, DropReason::OverflowDropOldest);
  EXPECT_EQ(f.queue.drop_counters(), c.counters);
  for (const auto& [peer, numbers] : c.held_after) EXPECT_EQ(f.held(peer), numbers) << peer;
  // The queue counts inconsistencies it meets in its own bookkeeping; none may turn up in an
  // ordinary admission.
  EXPECT_EQ(f.queue.counters().invariant_violations, 0U);
  EXPECT_EQ(f.queue.counters().eviction_failures, 0U);
}

// Equal to 4 * kMiB, the byte limit per peer that the rows rely on: this size fits an empty peer,
// one byte more is refused. In the row with several evictions the peer holds 1 + 1 + 2 MiB and 3
// MiB arrive, so the totals go 6, 5 and then 3 MiB, and all three old messages leave. Eight peers
// with 4 MiB each fill the global limit of 32 MiB, so a ninth peer's message meets that limit.
const std::uint64_t kPeerBudget = 4'194'304;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, AdmissionTest,
    ::testing::Values(
        AdmissionCase{"ThirdOfPeerEvictsFirstUnderDropOldest", 2, 10, OverflowPolicy::DropOldest,
                      {{"A", 1}, {"A", 2}}, {"A", 3}, true, false, {1},
                      {{"overflow_drop_oldest:per_peer", 1}}, {{"A", {2, 3}}}},
        AdmissionCase{"ThirdOfPeerRefusedUnderDropNewest", 2, 10, OverflowPolicy::DropNewest,
                      {{"A", 1}, {"A", 2}}, {"A", 3}, false, true, {},
                      {{"overflow_drop_newest:per_peer", 1}}, {{"A", {1, 2}}}},
        AdmissionCase{"OversizedRefusedUnderDropOldest", 2, 10, OverflowPolicy::DropOldest,
                      {{"A", 1}}, {"A", 2, kPeerBudget + 1}, false, true, {},
                      {{"overflow_drop_newest:per_peer_bytes", 1}}, {{"A", {1}}}},
        AdmissionCase{"OversizedRefusedUnderDropNewest", 2, 10, OverflowPolicy::DropNewest,
                      {{"A", 1}}, {"A", 2, kPeerBudget + 1}, false, true, {},
                      {{"overflow_drop_newest:per_peer_bytes", 1}}, {{"A", {1}}}},
        AdmissionCase{"MessageOfExactlyThePeerBudgetFitsAnEmptyPeer", 2, 10, OverflowPolicy::DropNewest,
                      {{"B", 1}}, {"A", 2, kPeerBudget}, true, false, {}, {}, {{"A", {2}}, {"B", {1}}}},
        AdmissionCase{"HeldIdIsNeitherQueuedNorRefused", 2, 10, OverflowPolicy::DropNewest,
                      {{"A", 1}, {"A", 2}}, {"A", 1}, false, false, {}, {}, {{"A", {1, 2}}}},
        AdmissionCase{"SameIdFromAnotherPeerIsItsOwnMessage", 2, 10, OverflowPolicy::DropNewest,
                      {{"A", 1}}, {"B", 1}, true, false, {}, {}, {{"A", {1}}, {"B", {1}}}},
        AdmissionCase{"GlobalLimitEvictsAnotherPeersOldest", 5, 3, OverflowPolicy::DropOldest,
                      {{"B", 1}, {"C", 2}, {"A", 3}}, {"A", 4}, true, false, {1},
                      {{"overflow_drop_oldest:global", 1}}, {{"A", {3, 4}}, {"B", {}}, {"C", {2}}}},
        AdmissionCase{"GlobalLimitRefusesUnderDropNewest", 5, 3, OverflowPolicy::DropNewest,
                      {{"B", 1}, {"C", 2}, {"A", 3}}, {"A", 4}, false, true, {},
                      {{"overflow_drop_newest:global", 1}}, {{"A", {3}}, {"B", {1}}, {"C", {2}}}},
        AdmissionCase{"PeerBytesEvictOldestUntilTheNewOneFits", 10, 10, OverflowPolicy::DropOldest,
                      {{"A", 1, 2 * kMiB}, {"A", 2, kMiB}, {"A", 3, kMiB}}, {"A", 4, 2 * kMiB}, true, false,
                      {1}, {{"overflow_drop_oldest:per_peer_bytes", 1}}, {{"A", {2, 3, 4}}}},
        AdmissionCase{"PeerBytesEvictSeveralWhenOneIsNotEnough", 10, 10, OverflowPolicy::DropOldest,
                      {{"A", 1, kMiB}, {"A", 2, kMiB}, {"A", 3, 2 * kMiB}}, {"A", 4, 3 * kMiB}, true, false,
                      {1, 2, 3}, {{"overflow_drop_oldest:per_peer_bytes", 3}}, {{"A", {4}}}},
        AdmissionCase{"PeerBytesRefuseUnderDropNewest", 10, 10, OverflowPolicy::DropNewest,
                      {{"A", 1, 2 * kMiB}, {"A", 2, 2 * kMiB}}, {"A", 3}, false, true, {},
                      {{"overflow_drop_newest:per_peer_bytes", 1}}, {{"A", {1, 2}}}},
        AdmissionCase{"GlobalBytesEvictTheOldestAcrossPeers", 10, 100, OverflowPolicy::DropOldest,
                      {{"P", 1, 4 * kMiB}, {"Q", 2, 4 * kMiB}, {"R", 3, 4 * kMiB}, {"S", 4, 4 * kMiB},
                       {"T", 5, 4 * kMiB}, {"U", 6, 4 * kMiB}, {"V", 7, 4 * kMiB}, {"W", 8, 4 * kMiB}},
                      {"X", 9, 4 * kMiB}, true, false, {1}, {{"overflow_drop_oldest:global_bytes", 1}},
                      {{"P", {}}, {"Q", {2}}, {"X", {9}}}},
        AdmissionCase{"GlobalBytesRefuseUnderDropNewest", 10, 100, OverflowPolicy::DropNewest,
                      {{"P", 1, 4 * kMiB}, {"Q", 2, 4 * kMiB}, {"R", 3, 4 * kMiB}, {"S", 4, 4 * kMiB},
                       {"T", 5, 4 * kMiB}, {"U", 6, 4 * kMiB}, {"V", 7, 4 * kMiB}, {"W", 8, 4 * kMiB}},
                      {"X", 9}, false, true, {}, {{"overflow_drop_newest:global_bytes", 1}},
                      {{"P", {1}}, {"X", {}}}}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST(DecryptionQueueTest, MessageSizeCountsEveryTextTheBudgetsName) {
  core::Message m = testing::message_from("sender", 1, 10);  // 6 + 2 + 3 + 10
  EXPECT_EQ(pending_message_size(m), 21U);
  m.binary_content = Bytes(7, 0);
  // Keys and values both count: 2 + 3 for the first pair and 1 + 0 for the second make 6.
  m.metadata = {{"ab", "cde"}, {"f", ""}};
  m.media_metadata.emplace();
  m.media_metadata->mime_type = "image/png";
  m.media_metadata->file_name = "a.png";
  // A number adds nothing to the size, whatever its value; the sum below counts the MIME type with
  // 9 and the file name with 5.
  m.media_metadata->file_size = 999;
  EXPECT_EQ(pending_message_size(m), 21U + 7 + 6 + 9 + 5);
  // Counted by the length of the encoded text, so these four characters add 4 and not the 3 bytes
  // they decode to.
  m.media_metadata->thumbnail_base64 = "QUJD";
  m.media_metadata->media_id = "not counted";
  EXPECT_EQ(pending_message_size(m), 21U + 7 + 6 + 9 + 5 + 4);
}

TEST(DecryptionQueueTest, RefusedAndDuplicateMessagesLeaveNoEmptyPeerBehind) {
  QueueFixture f;
  const auto config = queue_config(1, 10, OverflowPolicy::DropNewest);
  // The peer is new and its first message is one byte over the budget. The refusal must not leave
  // an empty list for it, or peers_held would grow with refused senders.
  EXPECT_TRUE(f.park(config, "A", 1, content_for_size(kPeerBudget + 1)).refused);
  EXPECT_EQ(f.queue.peers_held(), 0U);
  EXPECT_EQ(f.queue.peer_bytes("A"), 0U);
  ASSERT_TRUE(f.park(config, "A", 2).accepted);
  // A duplicate from a known peer changes neither the number of peers nor the number of messages.
  EXPECT_FALSE(f.park(config, "A", 2).accepted);
  EXPECT_EQ(f.queue.peers_held(), 1U);
  EXPECT_EQ(f.queue.total_count(), 1U);
}

TEST(DecryptionQueueTest, EntriesCarryArrivalDetails) {
  QueueFixture f;
  const auto config = queue_config(5, 10, OverflowPolicy::DropOldest);
  const std::int64_t t0 = f.clock->now_unix_nanos();
  // Calls enqueue directly to choose the transport number, here 3, which must come back unchanged
  // in the entry.
  ASSERT_TRUE(f.queue.enqueue(config, "A", testing::message_from("A", 1), 3).accepted);
  f.clock->advance_millis(5);
  ASSERT_TRUE(f.queue.enqueue(config, "A", testing::message_from("A", 2), protocol::kNoTransport).accepted);
  const auto& entries = *f.queue.entries("A");
  ASSERT_EQ(entries.size(), 2U);
  EXPECT_EQ(entries[0].peer, "A");
  EXPECT_EQ(entries[0].message_id, testing::numbered_id(1).to_string());
  // Sequence numbers start at 0 and rise by one per accepted message; next_sequence is the number
  // the next one will get, hence 2 after two messages.
  EXPECT_EQ(entries[0].sequence, 0U);
  EXPECT_EQ(entries[1].sequence, 1U);
  EXPECT_EQ(entries[0].received_via, 3U);
  EXPECT_EQ(entries[1].received_via, protocol::kNoTransport);
  EXPECT_EQ(entries[0].enqueued_at_unix_nanos, t0);
  // The 5 ms the clock moved are 5,000,000 in the nanoseconds that entries use.
  EXPECT_EQ(entries[1].enqueued_at_unix_nanos, t0 + 5'000'000);
  EXPECT_EQ(f.queue.next_sequence(), 2U);
  // Two messages of 7 bytes. With one peer in the queue, the totals, the peer's own figures and
  // the gauges must all agree.
  EXPECT_EQ(f.queue.total_bytes(), 14U);
  EXPECT_EQ(f.queue.peer_bytes("A"), 14U);
  EXPECT_EQ(f.queue.peer_count("A"), 2U);
  EXPECT_EQ(f.queue.count_gauge(), 2U);
  EXPECT_EQ(f.queue.bytes_gauge(), 14U);
  EXPECT_EQ(f.queue.counters().enqueue_calls, 2U);
}

}  // namespace
}  // namespace velkor::protocol
