/*
 * Checks the retry delay for a welcome and three capped doubling schedules. The retry delay grows
 * by a multiplier, is capped, and is then spread by a jitter computed from the arguments, so most
 * tests compare it against bounds instead of exact values. The schedules have no jitter and are
 * compared exactly.
 */
#include "protocol/session/welcome_backoff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

namespace velkor::protocol {
namespace {

constexpr std::int64_t kNowMs = 1'700'000'000'123;

RetryConfig retry(std::uint64_t initial, std::uint64_t max, float multiplier) {
  RetryConfig config;
  config.initial_delay_ms = initial;
  config.max_delay_ms = max;
  config.backoff_multiplier = multiplier;
  return config;
}

// The jitter factor lies in [0.8, 1.2) around the capped base delay.
void expect_jittered(std::uint64_t delay, double base) {
  // The delay is a whole number of milliseconds, so the lower bound is rounded too and the upper
  // one allows one more. For a base of 1000 the range is 800 up to, but not including, 1201.
  EXPECT_GE(static_cast<double>(delay), std::round(base * 0.8)) << base;
  EXPECT_LT(static_cast<double>(delay), base * 1.2 + 1) << base;
}

TEST(WelcomeRetryDelay, GrowsByTheMultiplierWithinTheJitterBoundsAndStopsAtTheCap) {
  const RetryConfig config = retry(1000, 300'000, 2.0F);
  struct Case {
    std::uint32_t attempt;
    double base;
  };
  // Attempts 0 and 1 both use the initial delay; from then on attempt n gives 1000 * 2^(n-1).
  // Attempt 9 gives 256000, attempt 10 would give 512000 and stops at 300000.
  for (const Case c : {Case{0, 1000}, Case{1, 1000}, Case{2, 2000}, Case{3, 4000}, Case{6, 32'000},
                       Case{9, 256'000}, Case{10, 300'000}, Case{64, 300'000},
                       Case{std::numeric_limits<std::uint32_t>::max(), 300'000}}) {
    for (std::int64_t now = kNowMs; now < kNowMs + 50; ++now) {
      expect_jittered(welcome_retry_delay_ms(config, "bob", c.attempt, now), c.base);
    }
  }
}

TEST(WelcomeRetryDelay, EqualInputsGiveEqualDelaysAndTheInputsSpreadThem) {
  const RetryConfig config = retry(10'000, 300'000, 2.0F);
  EXPECT_EQ(welcome_retry_delay_ms(config, "bob", 3, kNowMs), welcome_retry_delay_ms(config, "bob", 3, kNowMs));
  std::set<std::uint64_t> seen;
  for (std::int64_t now = kNowMs; now < kNowMs + 20; ++now) seen.insert(welcome_retry_delay_ms(config, "bob", 3, now));
  seen.insert(welcome_retry_delay_ms(config, "carol", 3, kNowMs));
  // 21 delays go in; a few may coincide, so the test asks for at least 16 different ones.
  EXPECT_GT(seen.size(), 15U);
}

TEST(WelcomeRetryDelay, NeverBelowOneMillisecond) {
  EXPECT_EQ(welcome_retry_delay_ms(retry(0, 300'000, 2.0F), "bob", 4, kNowMs), 1U);
  EXPECT_EQ(welcome_retry_delay_ms(retry(1000, 0, 2.0F), "bob", 4, kNowMs), 1U);
  EXPECT_EQ(welcome_retry_delay_ms(retry(1000, 300'000, 0.0F), "bob", 4, kNowMs), 1U);
  // The cubed multiplier is -27 here, so the base is negative before the lower limit applies.
  EXPECT_EQ(welcome_retry_delay_ms(retry(1000, 300'000, -3.0F), "bob", 4, kNowMs), 1U);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(welcome_retry_delay_ms(retry(1000, 300'000, nan), "bob", 4, kNowMs), 1U);
}

TEST(WelcomeRetryDelay, PowerIsTakenInSinglePrecisionAndHugeDelaysSaturate) {
  // 1.1^4 in single precision differs from double; both round into the bounds.
  expect_jittered(welcome_retry_delay_ms(retry(1'000'000, 10'000'000, 1.1F), "bob", 5, kNowMs), 1'464'100);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  // The eighth power of 1e30 is beyond the float range; the result must stay within the upper half
  // of the int64 range instead of wrapping.
  const std::uint64_t huge = welcome_retry_delay_ms(retry(max, max, 1e30F), "bob", 9, kNowMs);
  EXPECT_GE(huge, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 2);
  EXPECT_LE(huge, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

TEST(WelcomeSchedules, DoublingTablesWithTheirCaps) {
  // Each step doubles 15 until the cap: step 5 gives 480, step 6 would give 960 and becomes 600.
  // The other two tables start at 30 and 40.
  const std::vector<std::uint32_t> parks = {15, 30, 60, 120, 240, 480, 600, 600};
  for (std::uint32_t step = 0; step < parks.size(); ++step) EXPECT_EQ(park_delay_secs(step), parks[step]);
  EXPECT_EQ(park_delay_secs(std::numeric_limits<std::uint32_t>::max()), 600U);

  const std::vector<std::uint32_t> repush = {30, 60, 120, 240, 480, 600, 600};
  for (std::uint32_t n = 0; n < repush.size(); ++n) EXPECT_EQ(key_package_repush_interval_secs(n), repush[n]);
  EXPECT_EQ(key_package_repush_interval_secs(std::numeric_limits<std::uint32_t>::max()), 600U);

  const std::vector<std::uint32_t> windows = {40, 80, 160, 320, 600, 600, 600, 600, 600, 600};
  for (std::uint32_t n = 0; n < windows.size(); ++n) EXPECT_EQ(presence_resend_window_secs(n), windows[n]);
  EXPECT_EQ(presence_resend_window_secs(std::numeric_limits<std::uint32_t>::max()), 600U);
}

}  // namespace
}  // namespace velkor::protocol
