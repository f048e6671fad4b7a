// Hours of host life around one-to-one sessions: key-package pushes that
// nobody answers back off to ten minutes even while the neighbour talks,
// frames forged or replayed in a peer's name re-key a confirmed session at
// most 15 times an hour, while the texts the two send each other all
// arrive, and a pending neighbour's state is not read once a frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "mls/storage/test_backend.h"
#include "protocol/storage/memory_state_storage.h"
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
// doubling from 30 s to 4 minutes: 18 in the first hour, 15 an hour after;
// a frame whose sealed content was changed, or a copy of one Bob opened
// just now, never re-keys.
TEST(SessionUpkeep, ForgedAndReplayedFramesRekeyAConfirmedSessionFifteenTimesAnHourAtMost) {
  const struct {
    const char* name;
    Forgery forgery;
    std::size_t first_hour_min;
    std::size_t first_hour_max;
    std::size_t second_hour_min;
    std::size_t second_hour_max;
  } cases[] = {{"epoch raised", Forgery::EpochRaised, 16, 18, 14, 16},
               {"sender data changed", Forgery::SenderDataChanged, 16, 18, 14, 16},
               {"oldest frame replayed", Forgery::OldestReplayed, 1, 18, 1, 16},
               {"sealed content changed", Forgery::CiphertextChanged, 0, 0, 0, 0},
               {"newest frame replayed", Forgery::NewestReplayed, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ForgedFramesOutcome outcome = testing::run_forged_frames({.forgery = c.forgery});
    EXPECT_EQ(outcome.forged_frames, 480U);
    ASSERT_EQ(outcome.rekeys_per_slice.size(), 2U);
    EXPECT_GE(outcome.rekeys_per_slice[0], c.first_hour_min);
    EXPECT_LE(outcome.rekeys_per_slice[0], c.first_hour_max);
    EXPECT_GE(outcome.rekeys_per_slice[1], c.second_hour_min);
    EXPECT_LE(outcome.rekeys_per_slice[1], c.second_hour_max);
    EXPECT_EQ(outcome.texts_sent, 240U);
    EXPECT_EQ(outcome.texts_received, outcome.texts_sent);
  }
}

// Alice's session with Bob stays pending while her key-package push to him
// is due, and every frame she receives runs the neighbours' re-push check
// over him. Another neighbour's frames make her read Bob's group state from
// her host's storage once each time his push falls due, not once a frame.
TEST(SessionUpkeep, APendingNeighboursStateIsReadOncePerPushWaitNotOnceAFrame) {
  auto secure = std::make_shared<mls::testing::TestBackend>();
  testing::PendingNeighbour pending(
      testing::NodeStorages{secure, std::make_shared<protocol::testing::MemoryStateStorage>()});
  ASSERT_EQ(pending.alice.api->get_establishment_state(pending.bob.user_id),
            protocol::EstablishmentState::SessionPending);

  // The loads of a group's state from Alice's storage while the frames of
  // each second arrive, the clock moving a second after each.
  const auto group_reads = [&](int secs, int frames_a_second) {
    secure->calls.clear();
    for (int second = 0; second < secs; ++second) {
      for (int i = 0; i < frames_a_second; ++i) pending.hand_frame();
      pending.mesh.clock().advance_secs(1);
    }
    return std::ranges::count_if(secure->calls, [](const mls::testing::TestBackend::Call& call) {
      return call.op == "load" && call.name_space == "group_state";
    });
  };
  EXPECT_LE(group_reads(1, 50), 1);
  // Over a minute, whatever the frames: the confirmation pass's scan every
  // 2 s, and the check's each time his push falls due (at most every 5 s).
  for (const int frames_a_second : {1, 5}) {
    SCOPED_TRACE(frames_a_second);
    EXPECT_LE(group_reads(60, frames_a_second), 60 / 2 + 60 / 5 + 1);
  }
}

}  // namespace
}  // namespace velkor::ffi
