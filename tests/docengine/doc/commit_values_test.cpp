/*
 * Checks, without building a document, how a commit's timestamp is chosen, how a peer id is drawn
 * and what the commit option setters keep. A hand-set clock and a scripted random source replace
 * the real ones, so each result is exact. The timestamp cases form a table in which the chosen
 * time is raised to the latest known one.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>

#include "docengine/doc/commit_options.h"
#include "docengine/doc/commit_timestamp.h"
#include "docengine/doc/peer_id_draw.h"
#include "docengine/doc/scripted_random.h"
#include "platform/crypto/random.h"
#include "platform/time/clock.h"

namespace velkor::docengine {
namespace {

using platform::time::ManualClock;
using testing::ScriptedRandom;

TEST(CommitTimestamp, ExplicitThenClockThenZeroNeverBelowTheLatest) {
  struct Case {
    std::optional<std::int64_t> explicit_timestamp;
    bool record;
    std::int64_t clock_millis;
    std::int64_t latest;
    std::int64_t expected;
  };
  // An explicit time wins over the clock whether or not recording is on, but it is raised too: 7
  // with a latest of 9 gives 9, and -3 with a latest of 0 gives 0.
  const Case cases[] = {
      {std::nullopt, false, 1'700'000'000'900, 0, 0},
      {std::nullopt, false, 1'700'000'000'900, 55, 55},
      {std::nullopt, true, 1'700'000'000'499, 0, 1'700'000'000},
      {std::nullopt, true, 1'700'000'000'500, 0, 1'700'000'001},  // half a second counts whole
      {std::nullopt, true, 1'700'000'000'500, 1'800'000'000, 1'800'000'000},
      {std::nullopt, true, -5'000, 0, 0},  // before the epoch
      {7, true, 1'700'000'000'000, 0, 7},
      {7, false, 0, 9, 9},
      {-3, false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    clock.set_unix_millis(c.clock_millis);
    EXPECT_EQ(commit_timestamp(c.explicit_timestamp, c.record, clock, c.latest), c.expected)
        << c.clock_millis << " latest " << c.latest;
  }
}

TEST(DrawPeerId, SkipsThePlaceholderPeer) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  ScriptedRandom random({kMax, kMax, 0x0102030405060708, 99});
  EXPECT_EQ(draw_peer_id(random), 0x0102030405060708U);
  // The first draw used up both maximum values and the one after them, leaving 99 for the next.
  EXPECT_EQ(random.left(), 1U);
  EXPECT_EQ(draw_peer_id(random), 99U);
}

TEST(CommitOptions, SettersKeepOriginAndMessage) {
  CommitOptions options;
  EXPECT_TRUE(options.renew_after_commit);
  options.set_origin("short").set_message("fix typo");
  ASSERT_TRUE(options.origin.has_value());
  EXPECT_TRUE(options.origin->is_inline());
  EXPECT_EQ(*options.origin, "short");
  ASSERT_NE(options.message, nullptr);
  EXPECT_EQ(*options.message, "fix typo");
  options.set_origin("a longer origin");
  // Five bytes are stored inline and fifteen are not, so replacing the origin here also crosses
  // from one storage form to the other.
  EXPECT_FALSE(options.origin->is_inline());
  EXPECT_EQ(*options.origin, "a longer origin");
}

}  // namespace
}  // namespace velkor::docengine
