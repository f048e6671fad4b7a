// Sealed texts over a BLE air that loses a tenth of its frames: every
// session forms and every text is received once or failed at its sender,
// within ten simulated minutes (two devices alone within five). Two devices
// whose air lost a fifth of the frames for ten minutes form their sessions
// within a minute of it clearing.
#include <gtest/gtest.h>

#include "lossy_neighbourhood.h"

namespace velkor::ffi::testing {
namespace {

TEST(LossyNeighbourhood, EveryTextEndsWithAVerdictAtATenthLost) {
  for (const std::uint32_t seed : {1U, 2U}) {
    const NeighbourhoodOutcome outcome =
        run_lossy_neighbourhood({.devices = 8, .texts_per_peer = 3, .loss = 0.10, .seed = seed, .limit_secs = 600});
    EXPECT_EQ(outcome.sessions, 56U) << "seed " << seed;
    EXPECT_EQ(outcome.without_verdict, 0U) << "seed " << seed;
    EXPECT_EQ(outcome.duplicates, 0U) << "seed " << seed;
    EXPECT_EQ(outcome.received, outcome.sent) << "seed " << seed << ", failed " << outcome.failed;
  }
}

TEST(LossyNeighbourhood, TwoDevicesAloneDeliverEverything) {
  for (const std::uint32_t seed : {1U, 2U, 3U, 4U, 5U, 6U}) {
    const NeighbourhoodOutcome outcome =
        run_lossy_neighbourhood({.devices = 2, .texts_per_peer = 20, .loss = 0.10, .seed = seed, .limit_secs = 300});
    EXPECT_EQ(outcome.sessions, 2U) << "seed " << seed;
    EXPECT_EQ(outcome.received, outcome.sent) << "seed " << seed << ", failed " << outcome.failed;
    EXPECT_EQ(outcome.duplicates, 0U) << "seed " << seed;
  }
}

// At the default 185-byte frames a key package is 14 of them, so at a fifth
// lost one push arrives whole one time in 23, and a pair may end the lossy
// stretch with its key-package pushes far apart; once a frame of each side
// crosses after the other's push, the next push comes within seconds. The
// seeds include pairs without any session by the time the air clears.
TEST(LossyNeighbourhood, TwoDevicesFormTheirSessionsWithinAMinuteOfTheAirClearing) {
  constexpr std::uint64_t kLossySecs = 600;
  constexpr double kWithinSecs = 60.0;
  for (const std::uint32_t seed : {3U, 10U, 12U, 13U, 14U, 22U}) {
    const NeighbourhoodOutcome outcome = run_lossy_neighbourhood({.devices = 2,
                                                                  .texts_per_peer = 3,
                                                                  .loss = 0.20,
                                                                  .loss_secs = kLossySecs,
                                                                  .seed = seed,
                                                                  .limit_secs = kLossySecs + 60});
    EXPECT_TRUE(outcome.all_confirmed_secs.has_value()) << "seed " << seed;
    if (!outcome.all_confirmed_secs) continue;
    EXPECT_LE(*outcome.all_confirmed_secs, static_cast<double>(kLossySecs) + kWithinSecs) << "seed " << seed;
    EXPECT_EQ(outcome.received, 6U) << "seed " << seed << ", failed " << outcome.failed;
    EXPECT_EQ(outcome.duplicates, 0U) << "seed " << seed;
  }
}

}  // namespace
}  // namespace velkor::ffi::testing
