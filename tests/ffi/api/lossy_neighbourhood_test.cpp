// Sealed texts over a BLE air that loses a tenth of its frames, in order or
// disordered: every session forms and every text is received once, none
// failed, within ten simulated minutes (two devices alone within five). Two devices
// whose air lost a fifth of the frames for ten minutes form their sessions
// within a minute of it clearing.
#include <gtest/gtest.h>

#include "lossy_neighbourhood.h"

namespace velkor::ffi::testing {
namespace {

// The air of each case: in order, or as a host's radio hands frames over:
// each round shuffled, a tenth of the frames held back a round or more and
// a tenth handed over twice.
struct Air {
  std::uint32_t seed;
  bool disordered;
};

NeighbourhoodRun over(NeighbourhoodRun run, const Air& air) {
  run.seed = air.seed;
  run.shuffle = air.disordered;
  run.hold_back = air.disordered ? 0.10 : 0.0;
  run.duplicate = air.disordered ? 0.10 : 0.0;
  return run;
}

void expect_all_delivered(const NeighbourhoodOutcome& outcome, std::size_t sessions, const Air& air) {
  SCOPED_TRACE(::testing::Message() << "seed " << air.seed << (air.disordered ? ", disordered air" : ", air in order"));
  EXPECT_EQ(outcome.sessions, sessions);
  EXPECT_EQ(outcome.without_verdict, 0U);
  EXPECT_EQ(outcome.duplicates, 0U);
  EXPECT_EQ(outcome.failed, 0U);
  EXPECT_EQ(outcome.received, outcome.sent);
}

TEST(LossyNeighbourhood, EveryTextEndsWithAVerdictAtATenthLost) {
  for (const Air air : {Air{1, false}, Air{2, false}, Air{3, true}, Air{4, true}}) {
    const NeighbourhoodOutcome outcome =
        run_lossy_neighbourhood(over({.devices = 8, .texts_per_peer = 3, .loss = 0.10, .limit_secs = 600}, air));
    expect_all_delivered(outcome, 56, air);
  }
}

TEST(LossyNeighbourhood, TwoDevicesAloneDeliverEverything) {
  for (const std::uint32_t seed : {1U, 2U, 3U, 4U, 5U, 6U}) {
    const Air air{seed, seed > 3};
    const NeighbourhoodOutcome outcome =
        run_lossy_neighbourhood(over({.devices = 2, .texts_per_peer = 20, .loss = 0.10, .limit_secs = 300}, air));
    expect_all_delivered(outcome, 2, air);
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
