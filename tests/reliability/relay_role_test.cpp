/*
 * Drives the relay role and its token budget through a manual clock and compares events, counters
 * and budget numbers with fixed expectations. Two tables check the battery floor and the battery
 * scale on their own. The role tests go through RoleFixture: frames are recorded first, then the
 * clock is advanced, then a tick evaluates battery, settings and window together and may return
 * one event. That order matters, because a window is judged by the frames recorded before the tick
 * that closes it. The budget tests read the tokens the same tick refills, or call the budget
 * directly with chosen instants.
 */
#include "reliability/relay_role.h"

#include <gtest/gtest.h>

#include <optional>

#include "fixtures.h"

namespace velkor::reliability {
namespace {

using protocol::ProtocolEvent;
using protocol::RelayPriority;
using testing::manual_clock;

// A value-initialised reading stands for a device whose battery level is not known.
constexpr BatteryReading kNoBattery{};
BatteryReading battery(std::uint8_t level, bool charging = false) { return {true, level, charging}; }

// A configured minimum under 15 is raised to 15, so 5 and 0 both give 15 while 16 stays 16. There
// is no upper limit: 120 passes through and gives a floor no level can reach. Charging or High
// priority brings a minimum of 30 down to 15; Disabled leaves it at 30.
TEST(RelayBattery, FloorTable) {
  struct Case {
    RelayPriority priority;
    std::uint8_t min_percent;
    bool charging;
    std::uint8_t floor;
  };
  const Case cases[] = {
      {RelayPriority::Normal, 30, false, 30}, {RelayPriority::Normal, 30, true, 15},
      {RelayPriority::High, 30, false, 15},   {RelayPriority::Disabled, 30, false, 30},
      {RelayPriority::Normal, 16, false, 16}, {RelayPriority::Normal, 15, false, 15},
      {RelayPriority::Normal, 5, false, 15},  {RelayPriority::Normal, 120, false, 120},
      {RelayPriority::Normal, 0, false, 15},
  };
  for (const Case& c : cases) {
    const protocol::RelaySettings settings{
        .relaying_enabled = true, .priority = c.priority, .min_battery_percent = c.min_percent};
    // The casts to int matter in the failure text, since a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(battery_floor(battery(50, c.charging), settings), c.floor)
        << static_cast<int>(c.priority) << " " << int{c.min_percent} << " " << c.charging;
  }
}

// Above the floor the scale grows linearly from the bias to 1: bias + (1 − bias) × (level − floor)
// / (100 − floor). Level 65 with floor 30 and bias 0.25 gives 0.25 + 0.75 × 35 / 70 = 0.625. At or
// under the floor it is the bias itself, clamped to 0 to 1. A floor of 120 must take that branch,
// because 100 − floor would be negative.
TEST(RelayBattery, ScaleTable) {
  struct Case {
    const char* name;
    RelayBatteryStatus status;
    float bias;
    float scale;
  };
  auto status = [](std::uint8_t level, std::uint8_t floor = 30) {
    return RelayBatteryStatus{
        .known = true, .level = level, .charging = false, .high_priority = false, .battery_floor = floor};
  };
  // Level 10 is under the floor of 30 and would scale to 0.25, so a result of 1 in these two rows
  // can only come from the flag.
  RelayBatteryStatus charging = status(10);
  charging.charging = true;
  RelayBatteryStatus high = status(10);
  high.high_priority = true;
  const Case cases[] = {
      {"level 65 with the defaults", status(65), 0.25F, 0.625F},
      {"at the floor", status(30), 0.25F, 0.25F},
      {"under the floor", status(3), 0.25F, 0.25F},
      {"one above the floor", status(31), 0.25F, 0.25F + 0.75F * 1.0F / 70.0F},
      {"level 99", status(99), 0.25F, 0.25F + 0.75F * 69.0F / 70.0F},
      {"level 100", status(100), 0.25F, 1.0F},
      {"unknown level", RelayBatteryStatus{}, 0.25F, 1.0F},
      {"charging", charging, 0.25F, 1.0F},
      {"priority high", high, 0.25F, 1.0F},
      {"floor 98, level 99", status(99, 98), 0.5F, 0.75F},
      {"floor above 100", status(99, 120), 0.25F, 0.25F},
      {"bias above 1 is clamped", status(30), 1.5F, 1.0F},
      {"bias below 0 is clamped", status(30), -1.0F, 0.0F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(relay_battery_scale(c.status, c.bias), c.scale);
  }
}

// Member order matters: role is initialised from mesh and clock, so both have to be declared
// before it.
struct RoleFixture {
  std::shared_ptr<platform::time::ManualClock> clock = manual_clock();
  protocol::MeshRelayConfig mesh;
  protocol::RelaySettings relay;
  RelayRole role{mesh, clock->now_monotonic()};
  std::uint64_t known_peers = 4;

  // Settings, clock and peer count are read afresh at each tick, so a test can change them between
  // ticks without rebuilding the role.
  std::optional<ProtocolEvent> tick(const BatteryReading& reading) {
    return role.evaluate(reading, relay, mesh, clock->now_monotonic(), known_peers);
  }
  void relay_frames(int count) {
    for (int i = 0; i < count; ++i) role.record_forward();
  }
  // Relays three frames and closes a window: promoted from here on.
  void promote(const BatteryReading& reading) {
    relay_frames(3);
    clock->advance_secs(60);
    // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper: the
    // calling test goes on.
    ASSERT_TRUE(tick(reading).has_value());
    ASSERT_TRUE(role.relay_promoted);
  }
};

TEST(RelayRole, PromotedAtTheFirstTickAfterAnActiveWindow) {
  RoleFixture f;
  f.relay_frames(3);
  // One nanosecond short of the 60 s window: enough frames are counted, but nothing is decided and
  // the count is kept.
  f.clock->advance_nanos(60'000'000'000 - 1);
  EXPECT_FALSE(f.tick(battery(80)).has_value());
  EXPECT_EQ(f.role.forwards_in_window, 3u);
  f.clock->advance_nanos(1);
  // Changed after the frames were relayed, so the 7 in the event shows that the peer count is
  // taken at the promoting tick.
  f.known_peers = 7;
  const auto event = f.tick(battery(80));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->name(), "protocol.relay.promoted");
  EXPECT_EQ(*event->get_if<ProtocolEvent::RelayPromoted>(),
            (ProtocolEvent::RelayPromoted{.connection_count = 7, .battery_level = 80}));
  EXPECT_TRUE(f.role.relay_promoted);
  EXPECT_EQ(f.role.forwards_in_window, 0u);
  EXPECT_EQ(f.role.window_started_at, f.clock->now_monotonic());
}

// A missing level does not prevent promotion; it travels as an empty optional and becomes null in
// the JSON, not 0.
TEST(RelayRole, PromotionWithoutAKnownLevelReportsNull) {
  RoleFixture f;
  f.relay_frames(3);
  f.clock->advance_secs(60);
  const auto event = f.tick(kNoBattery);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->get_if<ProtocolEvent::RelayPromoted>()->battery_level, std::nullopt);
  EXPECT_EQ(event->to_json(), R"({"type":"relay_promoted","connection_count":4,"battery_level":null})");
}

TEST(RelayRole, TwoFramesDoNotPromote) {
  RoleFixture f;
  f.relay_frames(2);
  f.clock->advance_secs(60);
  EXPECT_FALSE(f.tick(battery(80)).has_value());
  EXPECT_FALSE(f.role.relay_promoted);
  EXPECT_EQ(f.role.idle_windows, 0u);  // not counted while not promoted
}

TEST(RelayRole, DemotedAfterTheSecondIdleWindowNotTheFirst) {
  RoleFixture f;
  f.promote(battery(80));
  // Two frames are one short of the threshold of three, so a window with some traffic still counts
  // as idle.
  f.relay_frames(2);
  f.clock->advance_secs(60);
  EXPECT_FALSE(f.tick(battery(80)).has_value());
  EXPECT_EQ(f.role.idle_windows, 1u);
  EXPECT_TRUE(f.role.relay_promoted);

  f.clock->advance_secs(60);
  const auto event = f.tick(battery(80));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event->get_if<ProtocolEvent::RelayDemoted>(),
            ProtocolEvent::RelayDemoted{"no traffic carried for other devices recently"});
  EXPECT_FALSE(f.role.relay_promoted);
  EXPECT_EQ(f.role.idle_windows, 2u);  // kept until the next active window

  f.relay_frames(3);
  f.clock->advance_secs(60);
  ASSERT_TRUE(f.tick(battery(80)).has_value());
  EXPECT_EQ(f.role.idle_windows, 0u);
}

// Idle windows must follow each other to demote. The count here runs 1, 0, 1, so the device stays
// promoted although two of the three windows were idle.
TEST(RelayRole, AnActiveWindowResetsTheIdleCount) {
  RoleFixture f;
  f.promote(battery(80));
  f.clock->advance_secs(60);
  EXPECT_FALSE(f.tick(battery(80)).has_value());
  EXPECT_EQ(f.role.idle_windows, 1u);
  f.relay_frames(3);
  f.clock->advance_secs(60);
  EXPECT_FALSE(f.tick(battery(80)).has_value());  // already promoted: no second event
  EXPECT_EQ(f.role.idle_windows, 0u);
  f.clock->advance_secs(60);
  EXPECT_FALSE(f.tick(battery(80)).has_value());
  EXPECT_TRUE(f.role.relay_promoted);
}

// The level is compared strictly: 30 against a floor of 30 stays, 29 is demoted. An empty
// demoted_floor means that no demotion is expected; otherwise it is the effective floor the event
// must report, which can differ from min_percent, as with 5 becoming 15.
TEST(RelayRole, BatteryDemotionTable) {
  struct Case {
    const char* name;
    std::uint8_t min_percent;
    BatteryReading reading;
    std::optional<std::uint8_t> demoted_floor;
  };
  const Case cases[] = {
      {"exactly the floor stays", 30, battery(30), std::nullopt},
      {"one under the floor", 30, battery(29), 30},
      {"charging at 10 %", 30, battery(10, true), 15},
      {"charging at 15 %", 30, battery(15, true), std::nullopt},
      {"a floor of 5 acts as 15", 5, battery(14), 15},
      {"a floor of 5 keeps 15 %", 5, battery(15), std::nullopt},
      {"a floor of 120 demotes at 100 %", 120, battery(100), 120},
      {"no known level is never demoted", 120, kNoBattery, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoleFixture f;
    f.relay.min_battery_percent = c.min_percent;
    // Promoting without a known level keeps the battery rule out of the setup; with a minimum of
    // 120 a known level would already be under the floor.
    f.promote(kNoBattery);
    f.relay_frames(1);
    // One second is well inside the window, so a demotion here comes from the battery alone, and
    // the single frame shows whether the count was kept (1) or reset (0).
    f.clock->advance_secs(1);
    const auto event = f.tick(c.reading);
    EXPECT_EQ(f.role.relay_promoted, !c.demoted_floor.has_value());
    if (!c.demoted_floor) {
      EXPECT_FALSE(event.has_value());
      EXPECT_EQ(f.role.forwards_in_window, 1u);
      continue;
    }
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->name(), "protocol.relay.demoted_battery");
    EXPECT_EQ(*event->get_if<ProtocolEvent::RelayDemotedBattery>(),
              (ProtocolEvent::RelayDemotedBattery{.battery_level = c.reading.level, .min_required = *c.demoted_floor}));
    EXPECT_EQ(f.role.forwards_in_window, 0u);
    EXPECT_EQ(f.role.battery_status.battery_floor, *c.demoted_floor);
    // Below the floor nothing more is raised and no window closes.
    f.relay_frames(5);
    // Five frames and two window lengths would be enough for a promotion if the level were not
    // under the floor.
    f.clock->advance_secs(120);
    EXPECT_FALSE(f.tick(c.reading).has_value());
    EXPECT_FALSE(f.role.relay_promoted);
  }
}

// The first role was never promoted and must stay silent even with a full active window; the
// second is promoted and must report the demotion.
TEST(RelayRole, DisabledSettingsDemoteAPromotedDevice) {
  struct Case {
    const char* name;
    bool enabled;
    RelayPriority priority;
  };
  const Case cases[] = {{"priority disabled", true, RelayPriority::Disabled},
                        {"relaying switched off", false, RelayPriority::Normal}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoleFixture f;
    f.relay.relaying_enabled = c.enabled;
    f.relay.priority = c.priority;
    f.relay_frames(3);
    f.clock->advance_secs(60);
    EXPECT_FALSE(f.tick(battery(80)).has_value());  // not promoted: nothing to raise
    EXPECT_EQ(f.role.forwards_in_window, 0u);

    RoleFixture g;
    g.promote(battery(80));
    // The disabling settings are copied in only after the promotion, which they would have
    // prevented. The clock does not move afterwards, so the demotion does not wait for a window to
    // close.
    g.relay = f.relay;
    g.relay_frames(1);
    const auto event = g.tick(battery(80));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->to_json(), R"({"type":"relay_demoted","reason":"relaying disabled by configuration"})");
    EXPECT_FALSE(g.role.relay_promoted);
    EXPECT_EQ(g.role.forwards_in_window, 0u);
    EXPECT_EQ(g.role.idle_windows, 0u);
  }
}

// Time spent disabled still counts towards the window, but the frames do not. The first three are
// discarded at 30 s, and three new ones promote at 60 s; a window restarted by the pause would be
// only 30 s old then.
TEST(RelayRole, WindowsResumeFromTheOldStartAfterAPause) {
  RoleFixture f;
  const platform::time::Instant start = f.role.window_started_at;
  f.relay.priority = RelayPriority::Disabled;
  f.relay_frames(3);
  f.clock->advance_secs(30);
  EXPECT_FALSE(f.tick(battery(80)).has_value());  // the count is reset, the window not moved
  EXPECT_EQ(f.role.window_started_at, start);

  f.relay.priority = RelayPriority::Normal;
  f.relay_frames(3);
  f.clock->advance_secs(30);  // 60 s after the old start
  ASSERT_TRUE(f.tick(battery(80)).has_value());
  EXPECT_TRUE(f.role.relay_promoted);
}

// Ticks inside an open window neither reset nor judge the count, so one frame before each tick
// adds up to two.
TEST(RelayRole, TicksWithinAWindowOnlyCount) {
  RoleFixture f;
  f.relay_frames(1);
  f.clock->advance_secs(10);
  EXPECT_FALSE(f.tick(battery(80)).has_value());
  f.relay_frames(1);
  f.clock->advance_secs(10);
  EXPECT_FALSE(f.tick(battery(80)).has_value());
  EXPECT_EQ(f.role.forwards_in_window, 2u);
}

// With a threshold of 0 an empty window would count as active and promote a device that relayed
// nothing; treating it as 1 requires at least one frame.
TEST(RelayRole, ThresholdZeroActsAsOne) {
  RoleFixture f;
  f.mesh.activity_min_forwards = 0;
  f.clock->advance_secs(60);
  EXPECT_FALSE(f.tick(battery(80)).has_value());
  f.relay_frames(1);
  f.clock->advance_secs(60);
  EXPECT_TRUE(f.tick(battery(80)).has_value());
}

// The status is replaced even at a tick where relaying is disabled, so nothing of the earlier
// charging reading of 42 survives the second tick.
TEST(RelayRole, StatusIsRecordedAtEveryTick) {
  RoleFixture f;
  f.relay.priority = RelayPriority::High;
  f.tick(battery(42, true));
  EXPECT_EQ(
      f.role.battery_status,
      (RelayBatteryStatus{.known = true, .level = 42, .charging = true, .high_priority = true, .battery_floor = 15}));
  f.relay.priority = RelayPriority::Disabled;
  f.tick(kNoBattery);
  EXPECT_EQ(
      f.role.battery_status,
      (RelayBatteryStatus{.known = false, .level = 0, .charging = false, .high_priority = false, .battery_floor = 30}));
}

// An unknown level scales by 1, so capacity and rate stay at 30 and 10 per second. One second adds
// 10 tokens to the 3 left, giving 13.
TEST(RelayBudget, FullWithoutAKnownLevel) {
  RoleFixture f;
  EXPECT_EQ(f.role.budget.tokens, 30.0F);
  f.role.budget.tokens = 3.0F;
  f.clock->advance_secs(1);
  f.tick(kNoBattery);
  EXPECT_EQ(f.role.budget.capacity, 30.0F);
  EXPECT_EQ(f.role.budget.refill_rate, 10.0F);
  EXPECT_EQ(f.role.budget.tokens, 13.0F);
}

// Lowering the scale cuts the tokens to the new capacity at once: 30 × 0.25 = 7.5. Raising it
// lifts only capacity and rate, so switching between battery levels cannot create tokens. Half a
// second at 10 per second then gives 7.5 + 5 = 12.5, and ten more seconds stop at the capacity of
// 30.
TEST(RelayBudget, CutAtOnceAndRegrownOnlyByRefilling) {
  RoleFixture f;
  f.tick(battery(20));  // at or under the floor: scale 0.25
  EXPECT_FLOAT_EQ(f.role.budget.tokens, 7.5F);
  EXPECT_FLOAT_EQ(f.role.budget.capacity, 7.5F);
  EXPECT_FLOAT_EQ(f.role.budget.refill_rate, 2.5F);

  f.tick(battery(100));  // no time passed: the scale rises, the tokens do not
  EXPECT_FLOAT_EQ(f.role.budget.tokens, 7.5F);
  EXPECT_FLOAT_EQ(f.role.budget.capacity, 30.0F);
  EXPECT_FLOAT_EQ(f.role.budget.refill_rate, 10.0F);

  f.clock->advance_millis(500);
  f.tick(battery(100));
  EXPECT_FLOAT_EQ(f.role.budget.tokens, 12.5F);
  f.clock->advance_secs(10);
  f.tick(battery(100));
  EXPECT_FLOAT_EQ(f.role.budget.tokens, 30.0F);
}

TEST(RelayBudget, RefillNeedsElapsedTime) {
  const protocol::MeshRelayConfig mesh;
  RelayBudget budget = RelayBudget::from_config(mesh, platform::time::Instant{5'000'000'000});
  budget.tokens = 1.0F;
  budget.refill(platform::time::Instant{5'000'000'000});
  EXPECT_EQ(budget.tokens, 1.0F);
  // The refill time must not move back. If it did, the next call would count 1.25 s instead of
  // 0.25 s and reach 13.5 tokens instead of 1 + 0.25 × 10 = 3.5.
  budget.refill(platform::time::Instant{4'000'000'000});  // earlier: nothing
  EXPECT_EQ(budget.tokens, 1.0F);
  EXPECT_EQ(budget.refilled_at, platform::time::Instant{5'000'000'000});
  budget.refill(platform::time::Instant{5'250'000'000});
  EXPECT_FLOAT_EQ(budget.tokens, 3.5F);
  EXPECT_EQ(budget.refilled_at, platform::time::Instant{5'250'000'000});
}

// Both settings are raised to zero on their own, which leaves a budget that starts empty and never
// refills.
TEST(RelayBudget, NegativeSettingsCountAsZero) {
  protocol::MeshRelayConfig mesh;
  mesh.burst = -4.0F;
  mesh.rate_per_sec = -1.0F;
  const RelayBudget budget = RelayBudget::from_config(mesh, platform::time::Instant{});
  EXPECT_EQ(budget.tokens, 0.0F);
  EXPECT_EQ(budget.capacity, 0.0F);
  EXPECT_EQ(budget.refill_rate, 0.0F);
}

}  // namespace
}  // namespace velkor::reliability
