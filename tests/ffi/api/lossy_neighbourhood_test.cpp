// Sealed texts over a BLE air that loses a tenth of its frames: every
// session forms and every text is received once or failed at its sender,
// within ten simulated minutes (two devices alone within five).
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

}  // namespace
}  // namespace velkor::ffi::testing
