// The re-key window of one peer: 30 s after a re-key the host asked for,
// and for forced ones a wait doubling from 30 s to 4 minutes that starts
// over once an hour has passed after it ended with none forced.
#include "engine/decryption/rekey_window.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::engine {
namespace {

constexpr std::int64_t kSec = 1000;

TEST(RekeyWindow, ForcedRekeysWaitThirtySecondsDoublingUpToFourMinutes) {
  RekeyWindow window;
  std::int64_t now = 1'700'000'000'000;
  ASSERT_TRUE(admit_forced_rekey(window, now));
  for (const std::int64_t wait_secs : {30, 60, 120, 240, 240, 240, 240}) {
    SCOPED_TRACE(wait_secs);
    EXPECT_FALSE(admit_forced_rekey(window, now + wait_secs * kSec - 1));
    EXPECT_FALSE(admit_requested_rekey(window, now + 29 * kSec));  // each forced one closes it for 30 s too
    now += wait_secs * kSec;
    EXPECT_TRUE(admit_forced_rekey(window, now));
  }
  EXPECT_EQ(window.forced_in_a_row, 8U);
}

// A frame that forces a re-key every `every_ms` for two hours, the first
// at 0: when the re-keys were admitted (seconds from the first), and how
// many fell in the first 6 minutes and in the second hour.
struct ForcedUnderFrames {
  std::vector<std::int64_t> admitted_secs;
  std::size_t in_first_six_minutes = 0;
  std::size_t in_second_hour = 0;
};

ForcedUnderFrames force_every(std::int64_t every_ms) {
  constexpr std::int64_t kStart = 1'700'000'000'000;
  RekeyWindow window;
  ForcedUnderFrames out;
  for (std::int64_t at = 0; at < 7200 * kSec; at += every_ms) {
    if (!admit_forced_rekey(window, kStart + at)) continue;
    if (out.admitted_secs.size() < 8) out.admitted_secs.push_back(at / kSec);
    out.in_first_six_minutes += at < 360 * kSec ? 1 : 0;
    out.in_second_hour += at >= 3600 * kSec ? 1 : 0;
  }
  return out;
}

// Forged frames force at most 4 re-keys in their first 6 minutes and 15 an
// hour once the wait reached its cap, whether they come every 30 s or as
// often as can be; less often, fewer.
TEST(RekeyWindow, FramesForcingRekeysGetFourInSixMinutesAndFifteenAnHour) {
  const struct {
    std::int64_t every_ms;
    std::vector<std::int64_t> admitted_secs;
    std::size_t in_second_hour;
  } cases[] = {{30 * kSec, {0, 30, 90, 210, 450, 690, 930, 1170}, 15},
               {1, {0, 30, 90, 210, 450, 690, 930, 1170}, 15},
               {45 * kSec, {0, 45, 135, 270, 540, 810, 1080, 1350}, 13}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.every_ms);
    const ForcedUnderFrames forced = force_every(c.every_ms);
    EXPECT_EQ(forced.admitted_secs, c.admitted_secs);
    EXPECT_EQ(forced.in_first_six_minutes, 4U);
    EXPECT_EQ(forced.in_second_hour, c.in_second_hour);
  }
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
