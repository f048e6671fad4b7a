// Hours of host life around one-to-one sessions: key-package pushes that
// nobody answers back off to ten minutes even while the neighbour talks,
// and frames forged or replayed in a peer's name re-key a confirmed session
// a few times in the first hour and once an hour after, while the texts
// the two send each other all arrive.
#include <gtest/gtest.h>

#include "session_upkeep.h"

namespace velkor::ffi {
namespace {

using testing::Forgery;

// The neighbour's engine runs without encryption, so it acknowledges every
// push and answers none: after the first quick pushes they come every
// 600 s, however often it talks.
TEST(SessionUpkeep, PushesANeighbourHeardAndNeverAnswersBackOffToTenMinutesWhileItTalks) {
  const testing::TalkingNeighbourOutcome outcome =
      testing::run_talking_neighbour({.secs = 3600, .talk_every_secs = 5, .slice_secs = 600});
  EXPECT_EQ(outcome.texts_received, 720U);
  ASSERT_EQ(outcome.pushes_per_slice.size(), 6U);
  EXPECT_GE(outcome.pushes_per_slice[0], 9U);  // the first push and its quick repeats
  EXPECT_LE(outcome.pushes_per_slice[0], 16U);
  for (std::size_t slice = 1; slice < outcome.pushes_per_slice.size(); ++slice) {
    EXPECT_GE(outcome.pushes_per_slice[slice], 1U) << "slice " << slice;
    EXPECT_LE(outcome.pushes_per_slice[slice], 2U) << "slice " << slice;
  }
}

// Bob's re-keys in the first and second hour of a forger in range handing
// him two frames in Alice's name every 30 s. A frame whose clear epoch or
// sealed sender data was changed, or Alice's first frame long after she
// sent it (more than 32 messages and a re-key back), cannot be told from
// what a peer that went back to an older copy sends, and re-keys on a wait
// doubling from 30 s to an hour; a frame whose sealed content was changed,
// or a copy of one Bob opened just now, never re-keys.
TEST(SessionUpkeep, ForgedAndReplayedFramesRekeyAConfirmedSessionAFewTimesAnHourAtMost) {
  const struct {
    const char* name;
    Forgery forgery;
    std::size_t first_hour_min;
    std::size_t first_hour_max;
    std::size_t second_hour_max;
  } cases[] = {{"epoch raised", Forgery::EpochRaised, 5, 7, 2},
               {"sender data changed", Forgery::SenderDataChanged, 5, 7, 2},
               {"oldest frame replayed", Forgery::OldestReplayed, 1, 7, 2},
               {"sealed content changed", Forgery::CiphertextChanged, 0, 0, 0},
               {"newest frame replayed", Forgery::NewestReplayed, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ForgedFramesOutcome outcome = testing::run_forged_frames({.forgery = c.forgery});
    EXPECT_EQ(outcome.forged_frames, 480U);
    ASSERT_EQ(outcome.rekeys_per_slice.size(), 2U);
    EXPECT_GE(outcome.rekeys_per_slice[0], c.first_hour_min);
    EXPECT_LE(outcome.rekeys_per_slice[0], c.first_hour_max);
    EXPECT_LE(outcome.rekeys_per_slice[1], c.second_hour_max);
    EXPECT_EQ(outcome.texts_sent, 240U);
    EXPECT_EQ(outcome.texts_received, outcome.texts_sent);
  }
}

}  // namespace
}  // namespace velkor::ffi
