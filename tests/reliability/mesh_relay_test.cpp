#include "reliability/mesh_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"

namespace velkor::reliability {
namespace {

using core::MessagePriority;
using platform::time::Instant;
using testing::key_n;
using testing::manual_clock;
using testing::message_n;

// Peer names that sort in their numeric order.
std::string fmt_peer(int n) {
  std::string digits = std::to_string(n);
  return "peer-" + std::string(3 - digits.size(), '0') + digits;
}

struct SeenFixture {
  std::shared_ptr<platform::time::ManualClock> clock = manual_clock();
  RelaySeenSet seen;
  explicit SeenFixture(std::uint64_t capacity = kRelaySeenCapacity) : seen(capacity, kRelaySeenTtlSecs, clock) {}
};

TEST(RelaySeenSet, SecondMarkIsADuplicate) {
  SeenFixture f;
  EXPECT_FALSE(f.seen.check_and_mark_seen(key_n(1)));
  f.clock->advance_secs(300);
  EXPECT_TRUE(f.seen.check_and_mark_seen(key_n(1)));
  EXPECT_EQ(f.seen.duplicates(), 1u);
  EXPECT_TRUE(f.seen.seen_recently(key_n(1)));
  EXPECT_FALSE(f.seen.seen_recently(key_n(2)));
  // The duplicate did not renew the mark: it still expires 600 s after the first.
  f.clock->advance_secs(300);
  EXPECT_FALSE(f.seen.seen_recently(key_n(1)));
}

TEST(RelaySeenSet, MarksExpireAtSixHundredSeconds) {
  SeenFixture f;
  ASSERT_FALSE(f.seen.check_and_mark_seen(key_n(1)));
  f.clock->advance_nanos(600'000'000'000 - 1);
  EXPECT_TRUE(f.seen.seen_recently(key_n(1)));
  f.clock->advance_nanos(1);
  EXPECT_FALSE(f.seen.seen_recently(key_n(1)));
  EXPECT_EQ(f.seen.size(), 1u);                         // expired but not yet pruned
  EXPECT_FALSE(f.seen.check_and_mark_seen(key_n(1)));  // pruned, then marked afresh
  EXPECT_EQ(f.seen.duplicates(), 0u);
  EXPECT_TRUE(f.seen.seen_recently(key_n(1)));
}

TEST(RelaySeenSet, WallClockChangesDoNotMatter) {
  SeenFixture f;
  ASSERT_FALSE(f.seen.check_and_mark_seen(key_n(1)));
  f.clock->set_unix_nanos(f.clock->now_unix_nanos() + 3'600'000'000'000);
  EXPECT_TRUE(f.seen.seen_recently(key_n(1)));
}

TEST(RelaySeenSet, PruneStopsAtTheFirstLiveMark) {
  SeenFixture f;
  ASSERT_FALSE(f.seen.check_and_mark_seen(key_n(1)));
  f.clock->advance_secs(100);
  ASSERT_FALSE(f.seen.check_and_mark_seen(key_n(2)));
  ASSERT_FALSE(f.seen.check_and_mark_seen(key_n(3)));
  f.clock->advance_secs(500);
  f.seen.prune_seen(f.clock->now_monotonic());
  EXPECT_EQ(f.seen.size(), 2u);
  f.seen.prune_seen(Instant{f.clock->now_monotonic().nanos + 100'000'000'000});
  EXPECT_EQ(f.seen.size(), 0u);
  f.seen.prune_seen(f.clock->now_monotonic());  // empty: nothing to do
}

TEST(RelaySeenSet, FullSetDropsTheOldestMark) {
  SeenFixture f;
  for (std::uint64_t n = 0; n < kRelaySeenCapacity; ++n) ASSERT_FALSE(f.seen.check_and_mark_seen(key_n(n)));
  ASSERT_EQ(f.seen.size(), 8192u);
  EXPECT_EQ(f.seen.evictions(), 0u);
  EXPECT_FALSE(f.seen.check_and_mark_seen(key_n(10'000)));
  EXPECT_EQ(f.seen.evictions(), 1u);
  EXPECT_EQ(f.seen.size(), 8192u);
  EXPECT_FALSE(f.seen.seen_recently(key_n(0)));
  EXPECT_TRUE(f.seen.seen_recently(key_n(1)));
}

TEST(RelaySeenSet, ForgottenIdIsMarkedAgainOnce) {
  SeenFixture f(2);
  ASSERT_FALSE(f.seen.check_and_mark_seen(key_n(1)));
  ASSERT_FALSE(f.seen.check_and_mark_seen(key_n(2)));
  f.seen.forget_seen(key_n(1));
  f.seen.forget_seen(key_n(9));  // unknown: nothing happens
  EXPECT_FALSE(f.seen.seen_recently(key_n(1)));
  EXPECT_FALSE(f.seen.check_and_mark_seen(key_n(1)));
  EXPECT_EQ(f.seen.evictions(), 0u);
  // Order is now 2, 1, each once: two more marks evict exactly those two.
  EXPECT_FALSE(f.seen.check_and_mark_seen(key_n(3)));
  EXPECT_FALSE(f.seen.seen_recently(key_n(2)));
  EXPECT_TRUE(f.seen.seen_recently(key_n(1)));
  EXPECT_FALSE(f.seen.check_and_mark_seen(key_n(4)));
  EXPECT_FALSE(f.seen.seen_recently(key_n(1)));
  EXPECT_TRUE(f.seen.seen_recently(key_n(3)));
  EXPECT_EQ(f.seen.evictions(), 2u);
  EXPECT_EQ(f.seen.size(), 2u);
}

// A frame of anyone else under a message's id is another frame: marking it
// neither makes the message a duplicate nor finds it queued.
TEST(RelaySeenSet, OneIdFromTwoSendersIsTwoFrames) {
  SeenFixture f;
  ASSERT_FALSE(f.seen.check_and_mark_seen(key_n(1, "mallory")));
  EXPECT_FALSE(f.seen.seen_recently(key_n(1, "alice")));
  EXPECT_FALSE(f.seen.check_and_mark_seen(key_n(1, "alice")));
  EXPECT_TRUE(f.seen.check_and_mark_seen(key_n(1, "alice")));
  f.seen.forget_seen(key_n(1, "mallory"));
  EXPECT_TRUE(f.seen.seen_recently(key_n(1, "alice")));
  EXPECT_FALSE(f.seen.seen_recently(key_n(1, "mallory")));

  MeshRelayState state{protocol::MeshRelayConfig{}, f.clock};
  QueuedRelayFrame queued;
  queued.message = message_n(1);
  queued.message.sender = "mallory";
  state.forward_queue.push_back(std::move(queued));
  EXPECT_EQ(state.queued_frame(message_n(1).id, "alice"), nullptr);
  EXPECT_EQ(state.queued_frame(message_n(1).id, "mallory"), &state.forward_queue.front());
}

TEST(RelaySeenSet, CapacityZeroActsAsOne) {
  SeenFixture f(0);
  EXPECT_EQ(f.seen.capacity(), 1u);
  ASSERT_FALSE(f.seen.check_and_mark_seen(key_n(1)));
  ASSERT_FALSE(f.seen.check_and_mark_seen(key_n(2)));
  EXPECT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen.evictions(), 1u);
}

// A full forwarding queue described frame by frame: number, priority,
// and whether the frame is already due.
struct Frame {
  std::uint64_t n;
  MessagePriority priority;
  bool due;
};

struct QueueFixture {
  std::shared_ptr<platform::time::ManualClock> clock = manual_clock();
  MeshRelayState state{protocol::MeshRelayConfig{}, clock};

  explicit QueueFixture(const std::vector<Frame>& frames) {
    const Instant now = clock->now_monotonic();
    for (const Frame& f : frames) {
      state.seen.check_and_mark_seen(key_n(f.n));
      QueuedRelayFrame frame;
      frame.message = message_n(f.n, f.priority);
      frame.due_at = f.due ? now : Instant{now.nanos + 1};
      state.forward_queue.push_back(std::move(frame));
    }
  }
  std::vector<std::uint64_t> queued() const {
    std::vector<std::uint64_t> out;
    for (const QueuedRelayFrame& q : state.forward_queue) out.push_back(q.message.id.bytes[15]);
    return out;
  }
};

TEST(MeshRelayState, EvictLowerPriorityTable) {
  using enum MessagePriority;
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    MessagePriority arriving;
    std::optional<std::uint64_t> evicted;
  };
  const Case cases[] = {
      {"a waiting frame goes before a due one", {{1, Low, true}, {2, Medium, false}}, High, 2},
      {"all due: the lowest goes", {{1, Low, true}, {2, Medium, true}}, High, 1},
      {"two waiting lows: the front one", {{1, Low, false}, {2, Low, false}}, Medium, 1},
      {"lowest among the waiting", {{1, Medium, false}, {2, Low, false}, {3, Low, false}}, High, 2},
      {"waiting but not lower does not count", {{1, High, false}, {2, Low, true}}, High, 2},
      {"critical into criticals", {{1, Critical, false}, {2, Critical, true}}, Critical, std::nullopt},
      {"medium into mediums", {{1, Medium, false}, {2, Medium, false}}, Medium, std::nullopt},
      {"low into mediums", {{1, Medium, false}}, Low, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueueFixture f(c.frames);
    const std::vector<std::uint64_t> before = f.queued();
    const bool evicted = f.state.evict_lower_priority(c.arriving, f.clock->now_monotonic());
    ASSERT_EQ(evicted, c.evicted.has_value());
    if (!c.evicted) {
      EXPECT_EQ(f.queued(), before);
      EXPECT_EQ(f.state.queue_evictions, 0u);
      continue;
    }
    std::vector<std::uint64_t> expected = before;
    std::erase(expected, *c.evicted);
    EXPECT_EQ(f.queued(), expected);  // the others keep their order
    EXPECT_EQ(f.state.queue_evictions, 1u);
    // The evicted frame is accepted again if it comes back; the others are not.
    EXPECT_FALSE(f.state.seen.seen_recently(key_n(*c.evicted)));
    for (std::uint64_t n : expected) EXPECT_TRUE(f.state.seen.seen_recently(key_n(n)));
  }
}

// The forwarding bucket starts full at the burst, refills on the monotonic
// clock, refuses below one token and never goes negative.
TEST(MeshRelayState, ForwardBucketStartsFullAndRefusesBelowOneToken) {
  auto clock = manual_clock();
  protocol::MeshRelayConfig config;
  config.burst = 2.0F;
  config.rate_per_sec = 0.5F;
  MeshRelayState state{config, clock};
  EXPECT_FLOAT_EQ(state.forward_reserve, 1.0F);
  const Instant now = clock->now_monotonic();
  EXPECT_TRUE(state.take_forward_token(now));
  EXPECT_TRUE(state.take_forward_token(now));
  EXPECT_FALSE(state.take_forward_token(now));
  EXPECT_FLOAT_EQ(state.forward_bucket.tokens, 0.0F);
  clock->advance_millis(1999);
  EXPECT_FALSE(state.take_forward_token(clock->now_monotonic()));
  clock->advance_millis(1);
  EXPECT_TRUE(state.take_forward_token(clock->now_monotonic()));
}

TEST(MeshRelayState, ForwardBucketClampsNegativeSettingsAndCapsTheReserve) {
  auto clock = manual_clock();
  protocol::MeshRelayConfig config;
  config.burst = -3.0F;
  config.rate_per_sec = -1.0F;
  MeshRelayState negative{config, clock};
  EXPECT_FLOAT_EQ(negative.forward_bucket.capacity, 0.0F);
  EXPECT_FLOAT_EQ(negative.forward_bucket.refill_rate, 0.0F);
  EXPECT_FLOAT_EQ(negative.forward_reserve, 0.0F);
  EXPECT_FALSE(negative.take_forward_token(clock->now_monotonic()));
  MeshRelayState defaults{protocol::MeshRelayConfig{}, clock};
  EXPECT_FLOAT_EQ(defaults.forward_bucket.tokens, 30.0F);
  EXPECT_FLOAT_EQ(defaults.forward_reserve, 5.0F);
}

// With the defaults a peer's first 15 frames at one instant pass and the
// sixteenth is refused; a fifth of a second later one token is back.
TEST(MeshRelayState, PeerBucketAdmitsItsBurstThenRefills) {
  auto clock = manual_clock();
  MeshRelayState state{protocol::MeshRelayConfig{}, clock};
  const Instant now = clock->now_monotonic();
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(state.rate_limit_allows("bob", now)) << i;
  EXPECT_FALSE(state.rate_limit_allows("bob", now));
  EXPECT_TRUE(state.rate_limit_allows("carol", now));  // another peer's bucket is its own
  clock->advance_millis(199);
  EXPECT_FALSE(state.rate_limit_allows("bob", clock->now_monotonic()));
  clock->advance_millis(1);
  EXPECT_TRUE(state.rate_limit_allows("bob", clock->now_monotonic()));
  state.forget_peer_bucket("bob");
  EXPECT_FALSE(state.peer_buckets.contains("bob"));
  EXPECT_TRUE(state.peer_buckets.contains("carol"));
}

// A new peer arriving at 256 buckets evicts the fullest one after refilling
// all (among equal counts the last met in map order).
TEST(MeshRelayState, NewPeerAtTheBucketCapEvictsTheFullest) {
  auto clock = manual_clock();
  protocol::MeshRelayConfig config;
  config.peer_rate_per_sec = 0.0F;  // no refill: the counts stay as spent
  MeshRelayState state{config, clock};
  const Instant now = clock->now_monotonic();
  auto peer = [](int n) { return fmt_peer(n); };
  for (int n = 0; n < 256; ++n) {
    for (int spent = 0; spent < 3; ++spent) ASSERT_TRUE(state.rate_limit_allows(peer(n), now));
  }
  ASSERT_TRUE(state.rate_limit_allows(peer(17), now));  // peer 17 now holds the fewest tokens
  state.peer_buckets.at(peer(40)).tokens = 14.0F;       // and peer 40 the most
  ASSERT_TRUE(state.rate_limit_allows("newcomer", now));
  EXPECT_EQ(state.peer_buckets.size(), 256U);
  EXPECT_FALSE(state.peer_buckets.contains(peer(40)));
  EXPECT_TRUE(state.peer_buckets.contains(peer(17)));
  // Equal counts: the last in map order goes.
  state.peer_buckets.at("newcomer").tokens = 12.0F;
  ASSERT_TRUE(state.rate_limit_allows("newcomer 2", now));
  EXPECT_FALSE(state.peer_buckets.contains(peer(255)));
  EXPECT_TRUE(state.peer_buckets.contains(peer(254)));
}

// Forwarding needs the forwarding bucket above its reserve plus one (5 + 1
// with the defaults) and then a whole token in the relay budget; it takes
// nothing itself, and spending stops at 0.
TEST(MeshRelayState, ForwardBudgetKeepsTheReserveThenAsksTheRelayBudget) {
  auto clock = manual_clock();
  const protocol::MeshRelayConfig config;
  MeshRelayState state{config, clock};
  RelayBudget budget = RelayBudget::from_config(config, clock->now_monotonic());
  const Instant now = clock->now_monotonic();
  state.forward_bucket.tokens = 6.0F;
  EXPECT_TRUE(state.forward_budget_allows(budget, now));
  EXPECT_FLOAT_EQ(state.forward_bucket.tokens, 6.0F);
  state.forward_bucket.tokens = 5.99F;
  EXPECT_FALSE(state.forward_budget_allows(budget, now));  // B still full
  state.forward_bucket.tokens = 30.0F;
  budget.tokens = 0.99F;
  EXPECT_FALSE(state.forward_budget_allows(budget, now));
  budget.tokens = 1.0F;
  EXPECT_TRUE(state.forward_budget_allows(budget, now));
  state.spend_forward_tokens(budget);
  EXPECT_FLOAT_EQ(state.forward_bucket.tokens, 29.0F);
  EXPECT_FLOAT_EQ(budget.tokens, 0.0F);
  state.spend_forward_tokens(budget);
  EXPECT_FLOAT_EQ(budget.tokens, 0.0F);
}

}  // namespace
}  // namespace velkor::reliability
