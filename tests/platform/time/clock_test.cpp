/*
 * Checks the manual clock, the arithmetic between instants, and the process-wide system clock. A
 * ManualClock is seeded with wall nanoseconds and monotonic nanoseconds; advancing it moves both
 * timelines, while setting the wall time moves one. The system clock test sleeps for real, so its
 * time checks are lower bounds, not exact values.
 */
#include "platform/time/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace velkor::platform::time {
namespace {

TEST(Clock, ManualClockMovesOnlyWhenTold) {
  ManualClock clock(1'700'000'000'123'456'789, 5'000);
  EXPECT_EQ(clock.now_unix_nanos(), 1'700'000'000'123'456'789);
  EXPECT_EQ(clock.now_unix_millis(), 1'700'000'000'123);
  EXPECT_EQ(clock.now_unix_millis_u64(), 1'700'000'000'123u);
  EXPECT_EQ(clock.now_unix_secs(), 1'700'000'000u);
  const Instant start = clock.now_monotonic();
  EXPECT_EQ(clock.now_monotonic(), start);

  clock.advance_millis(29'999);
  EXPECT_EQ(clock.now_monotonic().millis_since(start), 29'999u);
  // 29,999 ms plus 999,999 ns is one nanosecond short of 30,000 ms, so the truncated count stays
  // until the next step adds it.
  clock.advance_nanos(999'999);
  EXPECT_EQ(clock.now_monotonic().millis_since(start), 29'999u);
  clock.advance_nanos(1);
  EXPECT_EQ(clock.now_monotonic().millis_since(start), 30'000u);
  clock.advance_secs(270);
  EXPECT_EQ(clock.now_monotonic().millis_since(start), 300'000u);
  EXPECT_EQ(clock.now_unix_millis(), 1'700'000'000'123 + 300'000);

  // Setting the wall clock leaves the monotonic timeline alone.
  clock.set_unix_millis(5);
  EXPECT_EQ(clock.now_unix_nanos(), 5'000'000);
  EXPECT_EQ(clock.now_monotonic().millis_since(start), 300'000u);
}

TEST(Clock, BeforeTheEpoch) {
  ManualClock clock(-1, 0);
  EXPECT_EQ(clock.now_unix_millis(), -1) << "floors toward the past";
  // The unsigned readings clamp times before 1970 to zero; a plain cast of -1 would give a huge
  // value.
  EXPECT_EQ(clock.now_unix_millis_u64(), 0u);
  EXPECT_EQ(clock.now_unix_secs(), 0u);
  clock.set_unix_nanos(-2'000'000);
  EXPECT_EQ(clock.now_unix_millis(), -2);
}

TEST(Clock, InstantDifferencesSaturate) {
  const Instant early{1'000'000};
  const Instant late{3'500'000};
  EXPECT_EQ(late.nanos_since(early), 2'500'000u);
  // 2,500,000 ns is 2.5 ms, cut down to 2.
  EXPECT_EQ(late.millis_since(early), 2u);
  EXPECT_EQ(early.nanos_since(late), 0u);
  EXPECT_LT(early, late);
}

TEST(Clock, SystemClockIsSharedAndSane) {
  const std::shared_ptr<Clock> a = system_clock();
  EXPECT_EQ(a, system_clock());
  EXPECT_GT(a->now_unix_millis(), 1'600'000'000'000);  // after September 2020
  const Instant first = a->now_monotonic();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(a->now_monotonic().nanos_since(first), 2'000'000u);
}

}  // namespace
}  // namespace velkor::platform::time
