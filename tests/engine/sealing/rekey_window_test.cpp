// The re-key window of one peer: 30 s after a re-key the host asked for,
// and for forced ones a wait doubling from 30 s to an hour that starts over
// once an hour has passed after it ended with none forced.
#include "engine/decryption/rekey_window.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace velkor::engine {
namespace {

constexpr std::int64_t kSec = 1000;

TEST(RekeyWindow, ForcedRekeysWaitThirtySecondsDoublingUpToAnHour) {
  RekeyWindow window;
  std::int64_t now = 1'700'000'000'000;
  ASSERT_TRUE(admit_forced_rekey(window, now));
  for (const std::int64_t wait_secs : {30, 60, 120, 240, 480, 960, 1920, 3600, 3600}) {
    SCOPED_TRACE(wait_secs);
    EXPECT_FALSE(admit_forced_rekey(window, now + wait_secs * kSec - 1));
    EXPECT_FALSE(admit_requested_rekey(window, now + 29 * kSec));  // each forced one closes it for 30 s too
    now += wait_secs * kSec;
    EXPECT_TRUE(admit_forced_rekey(window, now));
  }
  EXPECT_EQ(window.forced_in_a_row, 10U);
}

// An hour after the wait ended, less a millisecond: the streak goes on; at
// the hour, the next wait is 30 s again.
TEST(RekeyWindow, TheForcedWaitStartsOverAnHourAfterItEndedWithNoneForced) {
  for (const std::int64_t quiet : {3600 * kSec - 1, 3600 * kSec}) {
    SCOPED_TRACE(quiet);
    RekeyWindow window;
    const std::int64_t start = 1'700'000'000'000;
    ASSERT_TRUE(admit_forced_rekey(window, start));
    ASSERT_TRUE(admit_forced_rekey(window, start + 30 * kSec));  // the next wait is 60 s
    const std::int64_t again = start + 90 * kSec + quiet;
    ASSERT_TRUE(admit_forced_rekey(window, again));
    const std::int64_t next_wait = quiet < 3600 * kSec ? 120 * kSec : 30 * kSec;
    EXPECT_FALSE(admit_forced_rekey(window, again + next_wait - 1));
    EXPECT_TRUE(admit_forced_rekey(window, again + next_wait));
  }
}

// The host's request waits 30 s after any re-key, whatever the forced wait,
// and neither grows nor shortens it; a forced one waits 30 s after it.
TEST(RekeyWindow, ARequestedRekeyKeepsItsThirtySecondsAndLeavesTheForcedWaitAlone) {
  RekeyWindow window;
  const std::int64_t start = 1'700'000'000'000;
  ASSERT_TRUE(admit_forced_rekey(window, start));
  ASSERT_TRUE(admit_forced_rekey(window, start + 30 * kSec));  // forced again from start + 90 s
  EXPECT_FALSE(admit_requested_rekey(window, start + 60 * kSec - 1));
  EXPECT_TRUE(admit_requested_rekey(window, start + 60 * kSec));
  EXPECT_FALSE(admit_requested_rekey(window, start + 90 * kSec - 1));
  EXPECT_EQ(window.forced_in_a_row, 2U);
  EXPECT_FALSE(admit_forced_rekey(window, start + 90 * kSec - 1));
  EXPECT_TRUE(admit_forced_rekey(window, start + 90 * kSec));
  EXPECT_EQ(window.forced_open_at_ms, start + 210 * kSec);

  RekeyWindow fresh;
  ASSERT_TRUE(admit_requested_rekey(fresh, start));
  EXPECT_FALSE(admit_forced_rekey(fresh, start + 30 * kSec - 1));
  EXPECT_TRUE(admit_forced_rekey(fresh, start + 30 * kSec));
  EXPECT_EQ(fresh.forced_open_at_ms, start + 60 * kSec);
}

}  // namespace
}  // namespace velkor::engine
