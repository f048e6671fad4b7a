/*
 * Checks the register of messages waiting for an acknowledgement: how waits time out, are retried,
 * give way at the limit and are pruned. A wait enters through track or insert and leaves by
 * acknowledge, eviction or pruning. In between, its timed_out mark ties the methods together:
 * collect_timed_out and an insert at the limit set it, record_retry clears it, eviction passes
 * over marked waits, and pruning removes only those. Tests move a manual clock by hand, so limits
 * can be tried one millisecond before and exactly on time.
 */
#include "reliability/ack_manager.h"

#include <gtest/gtest.h>

#include <vector>

#include "fixtures.h"
#include "protocol/protocol_config.h"
#include "protocol/protocol_error.h"
#include "protocol/protocol_event.h"

namespace velkor::reliability {
namespace {

using core::MessagePriority;
using testing::id_n;
using testing::manual_clock;

// The clock is shared with the manager, so moving it here ages the waits. It must stay declared
// before acks: members are initialised in that order, and acks is built from it.
struct AckFixture {
  std::shared_ptr<platform::time::ManualClock> clock = manual_clock();
  AckManager acks;
  // By default the limit of 1000 is far above what the tests enter, so only tests that pass a
  // smaller one meet the limit path.
  explicit AckFixture(std::uint64_t limit = 1000, std::uint64_t timeout_ms = 10'000)
      : acks(protocol::AckConfig{.default_timeout_ms = timeout_ms, .max_pending_acks = limit}, clock) {}
};

// Keeps the order of the input, which the ordering tests depend on.
std::vector<Uuid> ids_of(const std::vector<PendingAck>& waits) {
  std::vector<Uuid> ids;
  for (const PendingAck& w : waits) ids.push_back(w.message_id);
  return ids;
}

TEST(AckManager, TrackRegistersAMediumWaitWithTheDefaultTimeout) {
  AckFixture f;
  // The manual clock stands still until moved, so this is exactly the send time both waits will
  // carry.
  const platform::time::Instant t0 = f.clock->now_monotonic();
  ASSERT_TRUE(f.acks.track(id_n(1), std::nullopt).has_value());
  ASSERT_TRUE(f.acks.track(id_n(2), 500).has_value());
  EXPECT_TRUE(f.acks.is_pending(id_n(1)));
  EXPECT_FALSE(f.acks.is_pending(id_n(3)));
  EXPECT_EQ(f.acks.size(), 2u);

  // Acknowledging removes the wait and hands it back, which is how the tests get to see its
  // fields. A second call for the same id finds nothing.
  const auto wait = f.acks.acknowledge(id_n(1));
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(*wait, (PendingAck{.message_id = id_n(1),
                               .timeout_ms = 10'000,
                               .attempts = 0,
                               .sent_at = t0,
                               .priority = MessagePriority::Medium,
                               .timed_out = false}));
  EXPECT_FALSE(f.acks.is_pending(id_n(1)));
  EXPECT_FALSE(f.acks.acknowledge(id_n(1)).has_value());
  EXPECT_EQ(f.acks.acknowledge(id_n(2))->timeout_ms, 500u);
}

TEST(AckManager, TimeOutBoundaryIsReportedOnce) {
  AckFixture f;
  ASSERT_TRUE(f.acks.track(id_n(1), std::nullopt));
  struct Step {
    std::uint64_t advance_ms;
    std::size_t reported;
  };
  // 9.999 s, then 10 s exactly, then again at 10 s, then much later.
  for (const Step& step : {Step{9'999, 0}, Step{1, 1}, Step{0, 0}, Step{100'000, 0}}) {
    f.clock->advance_millis(step.advance_ms);
    // A scan marks what it reports. That is why the repeat at the same instant, and the one 100 s
    // later, come back empty although the wait is still overdue.
    const auto reported = f.acks.collect_timed_out();
    ASSERT_EQ(reported.size(), step.reported);
    if (!reported.empty()) {
      EXPECT_TRUE(reported[0].timed_out);
    }
  }
  EXPECT_TRUE(f.acks.is_pending(id_n(1)));  // reported, not removed
}

TEST(AckManager, ElapsedTimeIsTruncatedToWholeMilliseconds) {
  AckFixture f(1000, 5);
  ASSERT_TRUE(f.acks.track(id_n(1), std::nullopt));
  f.clock->advance_nanos(4'999'999);  // 4.999999 ms counts as 4
  EXPECT_TRUE(f.acks.collect_timed_out().empty());
  // The last nanosecond completes 5 ms, and a wait that has reached its time-out exactly counts as
  // overdue.
  f.clock->advance_nanos(1);
  EXPECT_EQ(f.acks.collect_timed_out().size(), 1u);
}

// The device clock set back or forward moves no time-out, no room check
// and no pruning age: each counts from the send on the monotonic clock.
TEST(AckManager, WallClockStepsMoveNoTimeOut) {
  const struct {
    const char* name;
    std::int64_t step_ms;
  } steps[] = {{"set back a minute", -60'000}, {"set back an hour", -3'600'000}, {"set forward an hour", 3'600'000}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // With room for one wait, the answers of has_room_for below depend entirely on whether this
    // Medium wait can be evicted.
    AckFixture f(1);
    ASSERT_TRUE(f.acks.track(id_n(1), std::nullopt));
    // Moves only the wall clock; the monotonic clock stays where it was when the wait was sent.
    f.clock->set_unix_millis(f.clock->now_unix_millis() + step.step_ms);
    f.clock->advance_millis(9'999);
    // At 9,999 ms a Critical message could still push out the Medium wait. One millisecond later
    // that wait is overdue and can no longer be evicted, so the room is gone.
    EXPECT_TRUE(f.acks.has_room_for(MessagePriority::Critical));
    EXPECT_TRUE(f.acks.collect_timed_out().empty());
    f.clock->advance_millis(1);
    EXPECT_FALSE(f.acks.has_room_for(MessagePriority::Critical));
    EXPECT_EQ(ids_of(f.acks.collect_timed_out()), std::vector<Uuid>{id_n(1)});
    // 10,000 + 289,999 = 299,999 ms since the send, one short of the pruning age.
    f.clock->advance_millis(289'999);
    f.acks.prune_timed_out(300'000);
    EXPECT_TRUE(f.acks.is_pending(id_n(1)));
    f.clock->advance_millis(1);
    f.acks.prune_timed_out(300'000);
    EXPECT_FALSE(f.acks.is_pending(id_n(1)));
  }
}

TEST(AckManager, TimeOutBeyondTheSignedRangeNeverPasses) {
  AckFixture f;
  // This number of milliseconds does not fit a signed duration and must not wrap into a negative
  // one, which would be overdue at once. The 1 ms wait beside it shows that the scan itself works.
  ASSERT_TRUE(f.acks.track(id_n(1), UINT64_MAX));
  ASSERT_TRUE(f.acks.track(id_n(2), 1));
  f.clock->advance_secs(86'400);
  EXPECT_EQ(ids_of(f.acks.collect_timed_out()), std::vector<Uuid>{id_n(2)});
}

TEST(AckManager, CollectReportsInIdOrder) {
  AckFixture f;
  // All four are sent at the same instant and in mixed order, so the sorted result can come only
  // from the ids.
  for (std::uint64_t n : {5, 2, 9, 1}) ASSERT_TRUE(f.acks.track(id_n(n), std::nullopt));
  f.clock->advance_secs(10);
  EXPECT_EQ(ids_of(f.acks.collect_timed_out()), (std::vector<Uuid>{id_n(1), id_n(2), id_n(5), id_n(9)}));
}

TEST(AckManager, RecordRetryRestartsTheClockAndClearsTheMark) {
  AckFixture f;
  ASSERT_TRUE(f.acks.track(id_n(1), std::nullopt));
  f.clock->advance_secs(10);
  ASSERT_EQ(f.acks.collect_timed_out().size(), 1u);

  f.clock->advance_secs(3);
  // The retry happens 13 s after the first send, so the next time-out falls at 23 s. Without
  // clearing the mark, the scan would stay silent even then.
  f.acks.record_retry(id_n(1));
  f.clock->advance_millis(9'999);
  EXPECT_TRUE(f.acks.collect_timed_out().empty());
  f.clock->advance_millis(1);
  const auto again = f.acks.collect_timed_out();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].attempts, 1u);

  f.acks.set_attempt(id_n(1), 7);
  f.acks.record_retry(id_n(1));
  // The retry adds one to whatever count it finds: 7 becomes 8.
  EXPECT_EQ(f.acks.acknowledge(id_n(1))->attempts, 8u);

  // Unknown ids are ignored.
  f.acks.record_retry(id_n(2));
  f.acks.set_attempt(id_n(2), 3);
  // Id 1 was acknowledged above, so a size of 0 shows that neither call created an entry for the
  // unknown id.
  EXPECT_EQ(f.acks.size(), 0u);
}

TEST(AckManager, SetTimeoutCountsFromTheLastSendAndOutlastsRetries) {
  AckFixture f;
  ASSERT_TRUE(f.acks.track(id_n(1), std::nullopt));
  f.clock->advance_secs(5);
  // A new time-out does not restart the wait: 5 s have already passed, so 14,999 ms more make
  // 19,999, and the next millisecond reaches 20 s.
  f.acks.set_timeout(id_n(1), 20'000);
  f.clock->advance_millis(14'999);
  EXPECT_TRUE(f.acks.collect_timed_out().empty());
  f.clock->advance_millis(1);
  ASSERT_EQ(f.acks.collect_timed_out().size(), 1u);

  // The retry restarts the count but keeps the 20 s, not the default of 10 s.
  f.acks.record_retry(id_n(1));
  f.clock->advance_millis(19'999);
  EXPECT_TRUE(f.acks.collect_timed_out().empty());
  f.clock->advance_millis(1);
  EXPECT_EQ(f.acks.collect_timed_out().size(), 1u);

  f.acks.set_timeout(id_n(2), 1);  // unknown: ignored
  EXPECT_EQ(f.acks.size(), 1u);
}

TEST(AckManager, RecordRetrySaturatesAttempts) {
  AckFixture f;
  ASSERT_TRUE(f.acks.track(id_n(1), std::nullopt));
  f.acks.set_attempt(id_n(1), UINT32_MAX);
  f.acks.record_retry(id_n(1));
  // The count stays at its maximum; wrapping round to 0 would make a much-retried message look
  // new.
  EXPECT_EQ(f.acks.acknowledge(id_n(1))->attempts, UINT32_MAX);
}

TEST(AckManager, LimitOfMediumWaitsRefusesAnotherMedium) {
  AckFixture f(3);
  for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(f.acks.track(id_n(n), std::nullopt));
  // Waits made by track have Medium priority, so none of the three ranks below the newcomer and
  // nothing may be evicted.
  const auto refused = f.acks.track(id_n(4), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ReliabilityError::limit_reached(kAckLimitReachedText));
  EXPECT_EQ(refused.error().display(), "Maximum pending ACKs limit reached (no lower priority ACKs to evict)");
  EXPECT_EQ(to_protocol_error(refused.error()).display(),
            "Reliability error: Maximum pending ACKs limit reached (no lower priority ACKs to evict)");
  EXPECT_FALSE(f.acks.is_pending(id_n(4)));
  EXPECT_EQ(f.acks.size(), 3u);
}

TEST(AckManager, LimitEvictsTheOldestStrictlyLowerPriorityWait) {
  struct Case {
    const char* name;
    std::vector<MessagePriority> present;  // ids 1.., one second apart
    MessagePriority incoming;
    std::optional<AckEviction> evicted;  // nullopt: refused
  };
  using enum MessagePriority;
  // The victim is chosen by lowest priority first and by earliest send second. In {Medium, High,
  // Low} the Low wait goes although it is the newest. A wait of the same priority as the newcomer
  // does not qualify, so a full set of equals refuses.
  const std::vector<Case> cases = {
      {"one low among medium", {Medium, Low, Medium}, Medium, AckEviction{Low, id_n(2)}},
      {"two lows: the earlier goes", {Medium, Low, Low}, Medium, AckEviction{Low, id_n(2)}},
      {"lowest priority before oldest", {Medium, High, Low}, Critical, AckEviction{Low, id_n(3)}},
      {"high evicts the oldest medium", {Medium, Medium, Critical}, High, AckEviction{Medium, id_n(1)}},
      {"equal priority is not lower", {High, High, High}, High, std::nullopt},
      {"low cannot evict", {Low, Low, Low}, Low, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit equals the number of waits present, so the next insert is the first to meet it.
    AckFixture f(c.present.size());
    for (std::size_t i = 0; i < c.present.size(); ++i) {
      ASSERT_TRUE(f.acks.insert(id_n(i + 1), std::nullopt, c.present[i]));
      // Gives each wait its own send time. Three seconds in total stay well below the 10 s
      // time-out, so no wait is overdue yet.
      f.clock->advance_secs(1);
    }
    // Asked before the insert, while the set is still as the insert will find it; both must reach
    // the same answer.
    EXPECT_EQ(f.acks.has_room_for(c.incoming), c.evicted.has_value());
    const auto result = f.acks.insert(id_n(100), std::nullopt, c.incoming);
    if (!c.evicted) {
      EXPECT_FALSE(result.has_value());
      EXPECT_FALSE(f.acks.is_pending(id_n(100)));
      continue;
    }
    ASSERT_TRUE(result.has_value());
    // The first star opens the successful result, the second the eviction inside it.
    EXPECT_EQ(**result, *c.evicted);
    EXPECT_FALSE(f.acks.is_pending(c.evicted->message_id));
    EXPECT_TRUE(f.acks.is_pending(id_n(100)));
    // One wait left and one came in, so the set stays exactly at its limit.
    EXPECT_EQ(f.acks.size(), c.present.size());
  }
}

TEST(AckManager, EvictionTieOnPriorityAndTimeGoesToTheSmallestId) {
  AckFixture f(3);
  for (std::uint64_t n : {7, 3, 5}) ASSERT_TRUE(f.acks.insert(id_n(n), std::nullopt, MessagePriority::Low));
  const auto result = f.acks.insert(id_n(9), std::nullopt, MessagePriority::Medium);
  ASSERT_TRUE(result.has_value());
  // Id 7 was entered first, but with equal priority and equal send time the order of the calls
  // does not count.
  EXPECT_EQ(**result, (AckEviction{MessagePriority::Low, id_n(3)}));
}

TEST(AckManager, TimedOutWaitsAreMarkedByTheLimitPathButNeverEvicted) {
  AckFixture f(2);
  ASSERT_TRUE(f.acks.insert(id_n(1), std::nullopt, MessagePriority::Low));
  ASSERT_TRUE(f.acks.insert(id_n(2), std::nullopt, MessagePriority::Low));
  f.clock->advance_secs(11);
  // Critical outranks both Low waits, yet both are past their 10 s and so are no candidates.
  EXPECT_FALSE(f.acks.insert(id_n(3), std::nullopt, MessagePriority::Critical).has_value());
  // The limit path marked both: the next scan reports nothing.
  EXPECT_TRUE(f.acks.collect_timed_out().empty());
  EXPECT_EQ(f.acks.size(), 2u);

  // Cleared by a retry, the wait can time out and be reported again.
  f.acks.record_retry(id_n(1));
  f.clock->advance_secs(10);
  // Id 1 is due again at 21 s, ten after its retry. Id 2 was not retried, so it keeps its mark and
  // is not reported.
  EXPECT_EQ(ids_of(f.acks.collect_timed_out()), std::vector<Uuid>{id_n(1)});
}

// The room check answers what insert would, counting overdue waits as
// marked, and marks nothing itself: their time-outs are still reported.
TEST(AckManager, RoomCheckAgreesWithTheLimitPathAndMarksNothing) {
  AckFixture f(2);
  EXPECT_TRUE(f.acks.has_room_for(MessagePriority::Low));
  ASSERT_TRUE(f.acks.insert(id_n(1), std::nullopt, MessagePriority::Low));
  ASSERT_TRUE(f.acks.insert(id_n(2), std::nullopt, MessagePriority::Low));
  EXPECT_TRUE(f.acks.has_room_for(MessagePriority::Medium));
  // A Low message has nothing below it to push out, while a Medium one could take the place of
  // either wait.
  EXPECT_FALSE(f.acks.has_room_for(MessagePriority::Low));
  f.clock->advance_secs(11);
  EXPECT_FALSE(f.acks.has_room_for(MessagePriority::Critical));
  EXPECT_EQ(ids_of(f.acks.collect_timed_out()), (std::vector<Uuid>{id_n(1), id_n(2)}));
}

TEST(AckManager, LimitPathSkipsMarkedWaitsWhenChoosingAVictim) {
  AckFixture f(3);
  // After 2 s this wait is overdue and the others are not. With equal priority and send time it
  // would win the tie by id, so evicting id 2 proves that it was passed over.
  ASSERT_TRUE(f.acks.insert(id_n(1), 1'000, MessagePriority::Low));  // times out first
  ASSERT_TRUE(f.acks.insert(id_n(2), std::nullopt, MessagePriority::Low));
  ASSERT_TRUE(f.acks.insert(id_n(3), std::nullopt, MessagePriority::Medium));
  f.clock->advance_secs(2);
  EXPECT_TRUE(f.acks.has_room_for(MessagePriority::Medium));
  const auto result = f.acks.insert(id_n(4), std::nullopt, MessagePriority::Medium);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(**result, (AckEviction{MessagePriority::Low, id_n(2)}));
  EXPECT_TRUE(f.acks.is_pending(id_n(1)));
}

TEST(AckManager, ReinsertResetsTheWaitAndGoesThroughTheLimit) {
  AckFixture f(2);
  ASSERT_TRUE(f.acks.track(id_n(1), std::nullopt));
  f.acks.set_attempt(id_n(1), 4);
  f.clock->advance_secs(10);
  ASSERT_EQ(f.acks.collect_timed_out().size(), 1u);

  ASSERT_TRUE(f.acks.track(id_n(1), 2'000));  // below the limit: overwritten in place
  // Attempts, send time, time-out and mark all start afresh; nothing of the earlier wait carries
  // over.
  const auto fresh = *f.acks.acknowledge(id_n(1));
  EXPECT_EQ(fresh.attempts, 0u);
  EXPECT_EQ(fresh.sent_at, f.clock->now_monotonic());
  EXPECT_EQ(fresh.timeout_ms, 2'000u);
  EXPECT_FALSE(fresh.timed_out);

  // At the limit the same id is refused like a new one.
  ASSERT_TRUE(f.acks.track(id_n(1), std::nullopt));
  ASSERT_TRUE(f.acks.track(id_n(2), std::nullopt));
  // Replacing id 1 would not make the set larger, but the limit is checked without looking for the
  // id. Both waits are Medium, so there is nothing lower to evict.
  EXPECT_FALSE(f.acks.track(id_n(1), std::nullopt).has_value());
}

TEST(AckManager, PruneTimedOutAtThreeHundredSeconds) {
  AckFixture f;
  ASSERT_TRUE(f.acks.track(id_n(1), std::nullopt));  // sent at 0 s
  f.clock->advance_secs(1);
  ASSERT_TRUE(f.acks.track(id_n(2), std::nullopt));   // sent at 1 s
  ASSERT_TRUE(f.acks.track(id_n(3), 1'000'000'000));  // never times out here
  f.clock->advance_secs(20);
  // The two waits are now 21 s and 20 s old, both past 10 s. Pruning looks at marked waits, so
  // this scan has to come first.
  ASSERT_EQ(f.acks.collect_timed_out().size(), 2u);

  f.clock->advance_secs(279);  // now 300 s after the first send, 299 s after the second
  f.acks.prune_timed_out(300'000);
  // An age of exactly 300,000 ms is old enough to be removed.
  EXPECT_FALSE(f.acks.is_pending(id_n(1)));
  EXPECT_TRUE(f.acks.is_pending(id_n(2)));
  EXPECT_TRUE(f.acks.is_pending(id_n(3)));  // unmarked: kept whatever its age

  f.clock->advance_secs(1);
  f.acks.prune_timed_out(300'000);
  EXPECT_FALSE(f.acks.is_pending(id_n(2)));
  EXPECT_TRUE(f.acks.is_pending(id_n(3)));
}

TEST(AckManager, PruneWithAnAgeTooLargeToSubtractUsesZero) {
  AckFixture f;
  ASSERT_TRUE(f.acks.track(id_n(1), 1));
  f.clock->advance_millis(1);
  ASSERT_EQ(f.acks.collect_timed_out().size(), 1u);
  // An age this large cannot be taken off the current time, so the cut-off falls back as if no age
  // were asked for, and a marked wait goes after just 1 ms.
  f.acks.prune_timed_out(UINT64_MAX);
  EXPECT_FALSE(f.acks.is_pending(id_n(1)));
}

TEST(AckManager, EvictionEventCarriesIdPriorityNameAndCapacity) {
  const protocol::ProtocolEvent event = ack_evicted_event(AckEviction{MessagePriority::Low, id_n(2)});
  EXPECT_EQ(event.name(), "protocol.ack.evicted");
  const auto* data = event.get_if<protocol::ProtocolEvent::AckEvicted>();
  // get_if gives null when the event is of another kind, so the test must stop here before reading
  // the fields.
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->message_id, id_n(2).to_string());
  EXPECT_EQ(data->priority, "Low");
  EXPECT_EQ(data->reason, "capacity");
}

}  // namespace
}  // namespace velkor::reliability
