/*
 * Checks the retry queue and its backoff formula with a manual clock, so due times can be tested
 * to the nanosecond. Messages are queued with an explicit delay, by the backoff formula or in
 * turn, then the clock is advanced and the due entries are popped and compared by number. Two
 * clocks are involved: the time returned on queuing is wall-clock time, while due times and
 * lifetimes follow the monotonic clock. An id can be queued only once at a time, so several tests
 * queue it again to show whether the index has let it go.
 */
#include "reliability/retry_queue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fixtures.h"

namespace velkor::reliability {
namespace {

using core::MessagePriority;
using testing::id_n;
using testing::manual_clock;
using testing::message_n;

// Nanoseconds in a millisecond: delays are given in milliseconds, the returned times in
// nanoseconds.
constexpr std::int64_t kMs = 1'000'000;

protocol::RetryConfig retry_config(float multiplier = 2.0F, std::uint64_t initial = 1000, std::uint64_t max = 300'000) {
  protocol::RetryConfig config;
  config.backoff_multiplier = multiplier;
  config.initial_delay_ms = initial;
  config.max_delay_ms = max;
  return config;
}

// The queue shares the fixture's clock, so advancing it moves the queue's time as well. The clock
// is declared first because the queue is initialised from it.
struct RetryFixture {
  std::shared_ptr<platform::time::ManualClock> clock = manual_clock();
  RetryQueue queue;
  explicit RetryFixture(const protocol::RetryConfig& config = protocol::RetryConfig{}) : queue(config, clock) {}
};

// Pops until nothing more is due and identifies each message by the last byte of its id, so test
// numbers have to stay below 256.
std::vector<std::uint64_t> popped_numbers(RetryQueue& queue) {
  std::vector<std::uint64_t> out;
  while (auto entry = queue.pop_due()) out.push_back(entry->message.id.bytes[15]);
  return out;
}

// The delay is initial × multiplier^attempt, cut to whole milliseconds and limited to the maximum.
// Attempt 8 gives 1000 × 256 = 256,000; attempt 9 would give 512,000 and is held at 300,000.
TEST(RetryDelay, BackoffTable) {
  struct Case {
    const char* name;
    protocol::RetryConfig config;
    std::uint32_t attempt;
    std::uint64_t delay_ms;
  };
  // Infinity times an initial delay of 0 is not a number. Converting that, or a value beyond the
  // integer range, to an integer is undefined in C++, so both have to be caught before the
  // conversion.
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"defaults, attempt 0", retry_config(), 0, 1000},
      {"defaults, attempt 1", retry_config(), 1, 2000},
      {"defaults, attempt 2", retry_config(), 2, 4000},
      {"defaults, attempt 8", retry_config(), 8, 256'000},
      {"defaults, attempt 9 reaches the cap", retry_config(), 9, 300'000},
      {"defaults, attempt 10", retry_config(), 10, 300'000},
      {"defaults, largest attempt", retry_config(), UINT32_MAX, 300'000},
      {"multiplier 1", retry_config(1.0F), 7, 1000},
      {"multiplier 1, largest attempt", retry_config(1.0F), UINT32_MAX, 1000},
      {"fractions truncate", retry_config(1.5F), 3, 3375},
      {"fractions truncate down", retry_config(1.1F, 10), 1, 11},  // 10 × 1.100000023841858
      {"no cap: saturates at the u64 maximum", retry_config(10.0F, 1000, UINT64_MAX), 30, UINT64_MAX},
      {"not a number becomes the maximum", retry_config(inf, 0, 5000), 1, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay_ms(c.config, c.attempt), c.delay_ms);
  }
}

TEST(RetryQueue, ScheduleRetryQueuesAtTheBackoffDelay) {
  RetryFixture f;
  const std::int64_t now = f.clock->now_unix_nanos();
  // Attempt 2 waits 1000 × 2² = 4000 ms, whereas enqueue below uses the delay it is given and
  // ignores the backoff.
  EXPECT_EQ(f.queue.schedule_retry(message_n(1), 2), now + 4000 * kMs);
  EXPECT_EQ(f.queue.enqueue(message_n(2), 0, 250), now + 250 * kMs);
  EXPECT_EQ(f.queue.size(), 2u);
  EXPECT_TRUE(f.queue.contains(id_n(1).to_string()));
}

// A refused duplicate changes nothing: due time, attempt and queuing time all remain those of the
// first call, even though the second asked for delay 0.
TEST(RetryQueue, DuplicateIdKeepsTheFirstEntry) {
  RetryFixture f;
  const platform::time::Instant queued = f.clock->now_monotonic();
  ASSERT_TRUE(f.queue.enqueue(message_n(1), 3, 1000));
  f.clock->advance_millis(10);
  EXPECT_FALSE(f.queue.enqueue(message_n(1), 5, 0).has_value());
  EXPECT_FALSE(f.queue.schedule_retry(message_n(1), 0).has_value());
  EXPECT_EQ(f.queue.size(), 1u);
  // 10 + 990 ms brings the clock exactly to the first entry's due time.
  f.clock->advance_millis(990);
  const auto entry = f.queue.pop_due();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->next_retry_at, (platform::time::Instant{queued.nanos + 1000 * kMs}));
  EXPECT_EQ(entry->attempt, 3u);
  EXPECT_EQ(entry->enqueued_at, queued);
  EXPECT_EQ(entry->message, message_n(1));
}

TEST(RetryQueue, PopDueAtTheBoundaryAndOnlyFromTheTop) {
  RetryFixture f;
  ASSERT_TRUE(f.queue.enqueue(message_n(1), 0, 1000));
  ASSERT_TRUE(f.queue.enqueue(message_n(2), 0, 5000));
  // One nanosecond before the due time nothing comes out; at the due time itself the entry does.
  f.clock->advance_nanos(1000 * kMs - 1);
  EXPECT_FALSE(f.queue.pop_due().has_value());
  f.clock->advance_nanos(1);
  EXPECT_EQ(popped_numbers(f.queue), std::vector<std::uint64_t>{1});  // the later one is not due
  f.clock->advance_secs(4);
  EXPECT_EQ(popped_numbers(f.queue), std::vector<std::uint64_t>{2});
  EXPECT_FALSE(f.queue.pop_due().has_value());
}

TEST(RetryQueue, SameInstantComesOutByPriorityThenQueuingOrder) {
  RetryFixture f;
  ASSERT_TRUE(f.queue.enqueue(message_n(1, MessagePriority::Low), 0, 100));
  ASSERT_TRUE(f.queue.enqueue(message_n(2, MessagePriority::Medium), 0, 100));
  ASSERT_TRUE(f.queue.enqueue(message_n(3, MessagePriority::Critical), 0, 100));
  ASSERT_TRUE(f.queue.enqueue(message_n(4, MessagePriority::Low), 0, 100));
  ASSERT_TRUE(f.queue.enqueue(message_n(5, MessagePriority::High), 0, 100));
  ASSERT_TRUE(f.queue.enqueue(message_n(6, MessagePriority::Low), 0, 99));  // earlier wins over priority
  f.clock->advance_millis(100);
  // Id 6 is due 1 ms earlier and leads despite its low priority. The rest share an instant:
  // Critical, High, Medium, then the two Low ones as they were queued.
  EXPECT_EQ(popped_numbers(f.queue), (std::vector<std::uint64_t>{6, 3, 5, 2, 1, 4}));
}

// In turn: after what is due by then, in queuing order whatever the
// priority, before what falls due later; only the recipient's own count.
TEST(RetryQueue, InTurnEntriesComeOutInQueuingOrderAfterWhatIsDue) {
  RetryFixture f;
  ASSERT_TRUE(f.queue.enqueue(message_n(1, MessagePriority::Low), 0, 0));
  ASSERT_TRUE(f.queue.enqueue(message_n(2, MessagePriority::Medium), 0, 1));
  EXPECT_FALSE(f.queue.holds_in_turn_for("bob"));
  f.clock->advance_millis(1);
  ASSERT_TRUE(f.queue.enqueue_in_turn(message_n(3, MessagePriority::Low), 4));
  ASSERT_TRUE(f.queue.enqueue_in_turn(message_n(4, MessagePriority::Critical), 0));
  ASSERT_TRUE(f.queue.enqueue(message_n(5, MessagePriority::Critical), 0, 0));
  ASSERT_TRUE(f.queue.enqueue(message_n(6, MessagePriority::Critical), 0, 1));
  EXPECT_FALSE(f.queue.enqueue_in_turn(message_n(2), 0)) << "an id is queued once";
  EXPECT_TRUE(f.queue.holds_in_turn_for("bob"));
  EXPECT_FALSE(f.queue.holds_in_turn_for("carol"));
  f.clock->advance_millis(1);
  // Ids 5 and 2 are due at 1 ms like the in-turn pair, but have a real priority and go first. Ids
  // 3 and 4 keep their queuing order although 4 is Critical, and id 6 falls due only at 2 ms.
  EXPECT_EQ(popped_numbers(f.queue), (std::vector<std::uint64_t>{1, 5, 2, 3, 4, 6}));
  EXPECT_FALSE(f.queue.holds_in_turn_for("bob"));
}

TEST(RetryQueue, RemovedEntriesNeverComeOut) {
  RetryFixture f;
  EXPECT_FALSE(f.queue.remove(id_n(1).to_string()));
  ASSERT_TRUE(f.queue.enqueue(message_n(1), 0, 0));
  ASSERT_TRUE(f.queue.enqueue(message_n(2), 0, 0));
  EXPECT_TRUE(f.queue.remove(id_n(1).to_string()));
  EXPECT_FALSE(f.queue.remove(id_n(1).to_string()));
  // Text that is no id is answered like an unknown id, with false.
  EXPECT_FALSE(f.queue.remove("not an id"));
  EXPECT_EQ(popped_numbers(f.queue), std::vector<std::uint64_t>{2});
  ASSERT_TRUE(f.queue.enqueue(message_n(1), 0, 0));  // queued afresh after removal
  EXPECT_EQ(f.queue.size(), 1u);
}

TEST(RetryQueue, MaintainDropsEntriesOlderThanTheLifetime) {
  RetryFixture f;  // lifetime 7 days
  ASSERT_TRUE(f.queue.enqueue(message_n(1), 0, 0));
  f.clock->advance_millis(1);
  ASSERT_TRUE(f.queue.enqueue(message_n(2), 0, 0));
  f.clock->advance_millis(604'800'000 - 1);  // id 1 exactly at the lifetime, id 2 1 ms short
  ASSERT_TRUE(f.queue.enqueue(message_n(3), 0, 0));
  EXPECT_EQ(f.queue.maintain(), 1u);
  EXPECT_FALSE(f.queue.contains(id_n(1).to_string()));
  EXPECT_TRUE(f.queue.contains(id_n(2).to_string()));

  // A message popped and queued again counts from its latest queuing.
  f.clock->advance_secs(60);
  // Id 2 is past its lifetime by now and still comes out: popping does not check the age, only
  // maintain drops entries.
  auto entry = f.queue.pop_due();
  ASSERT_TRUE(entry.has_value());
  ASSERT_EQ(entry->message.id, id_n(2));
  ASSERT_TRUE(f.queue.schedule_retry(entry->message, entry->attempt + 1));
  f.clock->advance_secs(60);
  EXPECT_EQ(f.queue.maintain(), 0u);
  EXPECT_EQ(f.queue.size(), 2u);
  EXPECT_TRUE(f.queue.enqueue(message_n(1), 0, 0).has_value());  // the index forgot the dropped id
}

// The device clock set back or forward moves no due time and no lifetime:
// both count on the monotonic clock. The time the queue answers is on the
// clock the device shows.
TEST(RetryQueue, WallClockStepsMoveNoDueTimeOrLifetime) {
  const struct {
    const char* name;
    std::int64_t step_ms;
  } steps[] = {{"set back a minute", -60'000}, {"set back a day", -86'400'000}, {"set forward an hour", 3'600'000}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    protocol::RetryConfig config;
    config.outbox_max_lifetime_ms = 20'000;
    RetryFixture f(config);
    ASSERT_TRUE(f.queue.enqueue(message_n(1), 0, 10'000));
    ASSERT_TRUE(f.queue.enqueue_in_turn(message_n(2), 0));
    // Only the time the device shows is changed; the monotonic clock stays where it was.
    f.clock->set_unix_millis(f.clock->now_unix_millis() + step.step_ms);
    EXPECT_EQ(f.queue.enqueue(message_n(3), 0, 15'000), f.clock->now_unix_nanos() + 15'000 * kMs);
    EXPECT_TRUE(f.queue.holds_in_turn_for("bob"));
    // Id 2 was due at once before the step, so a queue comparing wall-clock times would hold it
    // back after the clock was set back.
    EXPECT_EQ(popped_numbers(f.queue), std::vector<std::uint64_t>{2});

    f.clock->advance_nanos(10'000 * kMs - 1);
    EXPECT_EQ(f.queue.stats().due, 0u);
    EXPECT_FALSE(f.queue.pop_due().has_value());
    f.clock->advance_nanos(1);
    // The entry due now is id 1; id 3 waits until 15 s and is never popped, which leaves it for
    // the lifetime check.
    EXPECT_EQ(f.queue.stats().due, 1u);
    EXPECT_EQ(popped_numbers(f.queue), std::vector<std::uint64_t>{1});

    f.clock->advance_millis(9'999);  // id 3 queued 19.999 s ago
    EXPECT_EQ(f.queue.maintain(), 0u);
    f.clock->advance_millis(1);
    EXPECT_EQ(f.queue.maintain(), 1u);
    EXPECT_EQ(f.queue.size(), 0u);
  }
}

// Draining takes entries that are not due yet: the clock never moves here, and the order follows
// the due times, not the queuing.
TEST(RetryQueue, DrainAllIsEarliestFirstAndEmptiesTheIndex) {
  RetryFixture f;
  ASSERT_TRUE(f.queue.enqueue(message_n(1), 0, 3000));
  ASSERT_TRUE(f.queue.enqueue(message_n(2), 0, 1000));
  ASSERT_TRUE(f.queue.enqueue(message_n(3), 0, 2000));
  std::vector<std::uint64_t> order;
  for (const RetryEntry& e : f.queue.drain_all()) order.push_back(e.message.id.bytes[15]);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{2, 3, 1}));
  EXPECT_EQ(f.queue.size(), 0u);
  // Queuing the same ids again would be refused if draining had left them in the index.
  for (std::uint64_t n : {1, 2, 3}) EXPECT_TRUE(f.queue.enqueue(message_n(n), 0, 0).has_value());
}

TEST(RetryQueue, Stats) {
  RetryFixture f;
  ASSERT_TRUE(f.queue.enqueue(message_n(1, MessagePriority::Critical), 0, 0));
  ASSERT_TRUE(f.queue.enqueue(message_n(2, MessagePriority::Low), 0, 10));
  ASSERT_TRUE(f.queue.enqueue(message_n(3, MessagePriority::Low), 0, 20));
  ASSERT_TRUE(f.queue.enqueue(message_n(4, MessagePriority::High), 0, 5000));
  f.clock->advance_millis(10);
  // At 10 ms the entries with delays 0 and 10 are due, the boundary included. The priority counts
  // cover due and waiting entries alike.
  EXPECT_EQ(f.queue.stats(), (RetryQueueStats{.total = 4, .due = 2, .critical = 1, .high = 1, .medium = 0, .low = 2}));
}

TEST(RetryQueue, DueTimesPastTheLastInstantAreClamped) {
  RetryFixture f;
  EXPECT_EQ(f.queue.enqueue(message_n(1), 0, UINT64_MAX), std::numeric_limits<std::int64_t>::max());
  // 9 × 10¹⁸ ns still fits a signed 64-bit integer, whose limit is about 9.22 × 10¹⁸; the overflow
  // comes only when the current time is added.
  EXPECT_EQ(f.queue.enqueue(message_n(2), 0, 9'000'000'000'000), std::numeric_limits<std::int64_t>::max());
  // A due time that had wrapped round would lie in the past and come out here.
  f.clock->advance_secs(1'000'000);
  EXPECT_FALSE(f.queue.pop_due().has_value());
  EXPECT_EQ(f.queue.stats().due, 0u);
}

}  // namespace
}  // namespace velkor::reliability
