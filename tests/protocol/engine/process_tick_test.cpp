#include <gtest/gtest.h>

#include "fixtures.h"

namespace velkor::protocol {
namespace {

using platform::codec::Uuid;
using testing::EngineFixture;

Uuid id(std::uint8_t n) {
  Uuid uuid;
  uuid.bytes[15] = n;
  return uuid;
}

class ProcessTickTest : public ::testing::Test {
 protected:
  std::int64_t now_ms() const { return fixture_.clock->now_unix_millis(); }
  Velkor::CarryRecords& carry() { return fixture_.engine->neighbor_carry_records(); }

  EngineFixture fixture_;
};

TEST_F(ProcessTickTest, StoppedOrPausedTickDoesNothing) {
  carry()[id(1)]["bob"] = now_ms();
  fixture_.clock->advance_secs(120);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(carry().size(), 1U);

  ASSERT_TRUE(fixture_.engine->start().has_value());
  ASSERT_TRUE(fixture_.engine->pause().has_value());
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(carry().size(), 1U);

  // The sweep clock did not move while paused: the first running tick sweeps.
  ASSERT_TRUE(fixture_.engine->resume().has_value());
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_TRUE(carry().empty());
}

TEST_F(ProcessTickTest, HandOversArePrunedOnlyOnTheSixtySecondGate) {
  ASSERT_TRUE(fixture_.engine->start().has_value());
  const std::int64_t sweep_ms = now_ms() + 60'000;
  carry()[id(1)]["bob"] = sweep_ms;           // expiry equal to the sweep's now: removed
  carry()[id(1)]["carol"] = sweep_ms + 1;     // still counts
  carry()[id(2)]["dave"] = sweep_ms - 1'000;  // every hand-over expired: the message goes

  fixture_.clock->advance_millis(59'999);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(carry().size(), 2U);

  fixture_.clock->advance_millis(1);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  ASSERT_EQ(carry().size(), 1U);
  EXPECT_EQ(carry().at(id(1)).size(), 1U);
  EXPECT_TRUE(carry().at(id(1)).contains("carol"));

  // The gate restarts at the sweep: two ticks 30 s apart prune nothing.
  fixture_.clock->advance_secs(30);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  fixture_.clock->advance_secs(29);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_EQ(carry().size(), 1U);
  fixture_.clock->advance_secs(1);
  ASSERT_TRUE(fixture_.engine->process().has_value());
  EXPECT_TRUE(carry().empty());
}

}  // namespace
}  // namespace velkor::protocol
