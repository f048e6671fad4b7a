/*
 * Checks that a ClockHold freezes a HoldableClock for the thread that made it. Inside the hold,
 * the first monotonic and the first wall reading are each taken from the source and then repeated
 * until the outer hold ends. The ManualClock underneath moves in small known steps, so each
 * expected number shows whether a reading was fresh or held.
 */
#include "platform/time/holdable_clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace velkor::platform::time {
namespace {

TEST(HoldableClock, AHoldRepeatsItsFirstReadingsOnItsThreadOnly) {
  auto source = std::make_shared<ManualClock>(1'000'000'000, 5'000);
  HoldableClock clock(source);
  EXPECT_EQ(clock.now_unix_nanos(), 1'000'000'000);
  source->advance_nanos(10);
  EXPECT_EQ(clock.now_monotonic(), Instant{5'010});
  {
    ClockHold hold(clock);
    source->advance_nanos(10);  // before the first reading: seen
    EXPECT_EQ(clock.now_monotonic(), Instant{5'020});
    source->advance_nanos(10);
    EXPECT_EQ(clock.now_monotonic(), Instant{5'020});
    // First wall reading of this hold, after three steps of 10 ns, while the monotonic reading
    // stays at the second step's 5,020.
    EXPECT_EQ(clock.now_unix_nanos(), 1'000'000'030);  // the wall reading is its own
    source->advance_nanos(10);
    EXPECT_EQ(clock.now_unix_nanos(), 1'000'000'030);
    EXPECT_EQ(clock.now_unix_millis(), 1'000);
    {
      ClockHold inner(clock);  // keeps the outer readings, and ends nothing
      EXPECT_EQ(clock.now_monotonic(), Instant{5'020});
    }
    EXPECT_EQ(clock.now_monotonic(), Instant{5'020});
    // The new thread has no hold, so it sees all four steps. Joining at once keeps the outer hold
    // in force during its read.
    std::thread([&] { EXPECT_EQ(clock.now_monotonic(), Instant{5'040}); }).join();
  }
  EXPECT_EQ(clock.now_monotonic(), Instant{5'040});
  source->advance_nanos(10);
  EXPECT_EQ(clock.now_unix_nanos(), 1'000'000'050);
}

TEST(HoldableClock, OnlyTheHeldClockStandsStill) {
  auto source = std::make_shared<ManualClock>(0, 100);
  HoldableClock held(source);
  HoldableClock other(source);
  ClockHold hold(held);
  ClockHold ignored(other);  // this thread holds a clock already
  ClockHold plain(*source);  // not a holdable clock: nothing to hold
  EXPECT_EQ(held.now_monotonic(), Instant{100});
  source->advance_nanos(5);
  EXPECT_EQ(held.now_monotonic(), Instant{100});
  EXPECT_EQ(other.now_monotonic(), Instant{105});
  EXPECT_EQ(source->now_monotonic(), Instant{105});
}

}  // namespace
}  // namespace velkor::platform::time
