// A device put back from an older copy of its stores just after someone in
// range grew its peer's forced re-key wait with forged frames in its name:
// the genuine repair waits behind them a few minutes at most, whether the
// forger stops or goes on, and no text of either side is lost.
#include <gtest/gtest.h>

#include "session_upkeep.h"

namespace velkor::ffi {
namespace {

// Eight minutes of forged frames every 30 s re-key Bob's session five
// times (at 15, 45, 105, 225 and 465 s): the wait after the last is the
// longest, and Alice is restored (40 texts back, more than Bob's window of
// 32) within it. Only Bob can see the desynchronisation, and he re-keys
// once that wait is over: Alice's texts reach him again within 5 minutes.
TEST(ForgedRekeyRepair, AGenuineRepairBehindForgedFramesComesWithinFiveMinutesAndNoTextFails) {
  for (const bool forger_goes_on : {false, true}) {
    SCOPED_TRACE(forger_goes_on ? "the forger goes on" : "the forger stops");
    const testing::RepairBehindForgerOutcome outcome = testing::run_repair_behind_forger(
        {.forge_secs = 480, .copy_texts_back = 40, .forger_goes_on = forger_goes_on, .watch_secs = 360});
    EXPECT_EQ(outcome.rekeys_before_restore, 5U);
    ASSERT_TRUE(outcome.repaired_after_secs.has_value());
    EXPECT_LE(*outcome.repaired_after_secs, 300U);
    EXPECT_GE(outcome.rekeys_after_restore, 1U);
    EXPECT_EQ(outcome.texts_sent_after_restore, 12U);
    EXPECT_EQ(outcome.texts_received_after_restore, outcome.texts_sent_after_restore);
    EXPECT_EQ(outcome.texts_failed, 0U);
  }
}

}  // namespace
}  // namespace velkor::ffi
