/*
 * Drives the router through a series of select calls and checks which transport it settles on and
 * what it logs. The router keeps the current transport, the last switch time and a score history
 * between calls, so the order of select, record_failure and clock advances within a test matters.
 * Tests advance the fixture's clock themselves, which lets them hit cooldown and window limits to
 * the second. A ScopedCapture must exist before the router calls whose log records it is to
 * collect.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "platform/log/log.h"
#include "transport/router/router_fixture.h"

namespace velkor::transport::router {
namespace {

using platform::log::Record;
using testing::ble_rssi;
using testing::ble_total;
using testing::RouterFixture;
using testing::wifi_total;
using transport::TransportMetrics;

constexpr TransportType kBleLink = TransportType::Ble;
constexpr TransportType kWifi = TransportType::WifiDirect;

// A missing field yields a marker text, so an expectation on it fails with a readable value. The
// first of several equal names wins.
std::string field_of(const Record& r, const std::string& name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return f.value;
  }
  return "<missing>";
}

std::vector<Record> with_message(const platform::log::CaptureSink& sink, const std::string& message) {
  std::vector<Record> found;
  for (const Record& r : sink.records()) {
    if (r.message == message) found.push_back(r);
  }
  return found;
}

// An empty table must leave no switch time and no history behind, so the next select still acts as
// a first call.
TEST(DorsSelection, EmptyTableSelectsNothingAndKeepsNoCurrent) {
  RouterFixture f;
  EXPECT_EQ(f.select({}), std::nullopt);
  EXPECT_EQ(f.router.current(), std::nullopt);
  EXPECT_EQ(f.router.last_switch_at(), std::nullopt);
  EXPECT_EQ(f.router.history(kBleLink), nullptr);
  EXPECT_EQ(f.select({{kBleLink, ble_rssi(-60)}}), kBleLink);
}

// With no current transport there is nothing for the margin or cooldown to protect, so the best
// score wins at once and the switch time becomes now.
TEST(DorsSelection, FirstCallTakesBleOverTheDemotedInternet) {
  platform::log::ScopedCapture capture;
  RouterFixture f;
  EXPECT_EQ(f.select({{TransportType::Internet, {}}, {kBleLink, ble_rssi(-60)}}), kBleLink);
  EXPECT_EQ(f.router.current(), kBleLink);
  EXPECT_EQ(f.router.last_switch_at(), f.clock->now_unix_nanos());

  const auto scored = with_message(capture.sink(), "DORS scored transports");
  ASSERT_EQ(scored.size(), 1U);
  EXPECT_EQ(scored[0].target, "velkor_router::dors");
  EXPECT_EQ(scored[0].level, platform::log::Level::Debug);
  EXPECT_EQ(field_of(scored[0], "scores"), "BLE=91.8, Internet=-9916.0");
  EXPECT_EQ(field_of(scored[0], "best"), "BLE");
  EXPECT_EQ(field_of(scored[0], "previous"), "None");
  EXPECT_EQ(field_of(scored[0], "prefer_online"), "false");
  const auto switched = with_message(capture.sink(), "DORS: transport switched");
  ASSERT_EQ(switched.size(), 1U);
  EXPECT_EQ(field_of(switched[0], "from"), "None");
  EXPECT_EQ(field_of(switched[0], "to"), "BLE");
}

TEST(DorsSelection, NearTiesGoToTheLowerRank) {
  EXPECT_EQ(choose_best({{kBleLink, 70.0F}, {TransportType::Internet, 70.004F}})->kind, TransportType::Internet);
  EXPECT_EQ(choose_best({{kBleLink, 70.02F}, {TransportType::Internet, 70.0F}})->kind, kBleLink);
  const auto best = choose_best({{TransportType::Internet, 70.004F}, {kBleLink, 70.0F}, {kWifi, 70.01F}});
  EXPECT_EQ(best->kind, TransportType::Internet);
  EXPECT_FLOAT_EQ(best->total, 70.004F);
  // NaN has no order among floats, so it needs its own rule: two NaN scores fall back to rank, and
  // a NaN loses to a real number even where rank favours its transport.
  const float nan = std::nanf("");
  EXPECT_EQ(choose_best({{TransportType::Nostr, nan}, {kBleLink, nan}})->kind, kBleLink);
  EXPECT_EQ(choose_best({{TransportType::Internet, nan}, {kBleLink, 1.0F}})->kind, kBleLink);
  EXPECT_EQ(choose_best({}), std::nullopt);
}

// BLE is current since t0; `secs` later Wi-Fi Direct is offered at
// `candidate` against BLE at 60.
struct Offer {
  float candidate;
  std::uint64_t secs;
};

// A normal move needs both a lead of 15 points and 20 full seconds since the last switch. An offer
// of 76 against 60 leads by 16, so it is refused at 19 s and accepted at 20 s.
TEST(DorsSelection, HysteresisCooldownAndFreshScores) {
  const struct {
    Offer offer;
    TransportType expected;
  } cases[] = {
      {{74.0F, 30}, kBleLink},   // lead 14 < 15
      {{76.0F, 10}, kBleLink},   // cooldown 20 s
      {{76.0F, 19}, kBleLink},   // 19 whole seconds
      {{76.0F, 30}, kWifi},  // both means are this call's totals, 16 apart
      {{76.0F, 20}, kWifi},
  };
  for (const auto& c : cases) {
    platform::log::ScopedCapture capture;
    RouterFixture f;
    ASSERT_EQ(f.select({{kBleLink, ble_total(60.0F)}}), kBleLink);
    f.clock->advance_secs(c.offer.secs);
    const MetricsTable table{{kBleLink, ble_total(60.0F)}, {kWifi, wifi_total(c.offer.candidate)}};
    EXPECT_NEAR(f.total(kBleLink, table.at(kBleLink)), 60.0F, 0.001F);
    EXPECT_NEAR(f.total(kWifi, table.at(kWifi)), c.offer.candidate, 0.001F);
    EXPECT_EQ(f.select(table), c.expected) << c.offer.candidate << " after " << c.offer.secs;
    EXPECT_EQ(f.router.current(), c.expected);
    const auto blocked = with_message(capture.sink(), "DORS: switch blocked by hysteresis/cooldown/stability");
    // A refusal logs exactly one blocked record, a switch none.
    if (c.expected == kBleLink) {
      ASSERT_EQ(blocked.size(), 1U);
      EXPECT_EQ(field_of(blocked[0], "current"), "BLE");
      EXPECT_EQ(field_of(blocked[0], "candidate"), "WiFiDirect");
    } else {
      EXPECT_TRUE(blocked.empty());
      EXPECT_EQ(f.router.last_switch_at(), f.clock->now_unix_nanos());
    }
  }
}

// BLE current; 5 s before the decision Wi-Fi Direct scored `earlier`; at the
// decision it leads BLE (60) with 76: the means over 8 s differ by
// (earlier + 76) / 2 - 60.
struct StabilityRun {
  RouterFixture f;
  MetricsTable now_table{{kBleLink, ble_total(60.0F)}, {kWifi, wifi_total(76.0F, false)}};

  // The decision falls 30 s after BLE became current, past the 20 s cooldown. The first BLE sample
  // is then outside the 8 s window, and the samples of the second select, 5 s old, are inside it.
  // Keep `earlier` below a winning lead, or Wi-Fi Direct may become current too soon.
  explicit StabilityRun(float earlier) {
    f.select({{kBleLink, ble_total(60.0F)}});
    f.clock->advance_secs(25);
    f.select({{kBleLink, ble_total(60.0F)}, {kWifi, wifi_total(earlier, false)}});
    f.clock->advance_secs(5);
  }
};

// The lead at the decision is 16 in each run, enough for the margin, so the means decide: 67 or 68
// for Wi-Fi Direct against 60.
TEST(DorsSelection, StabilityComparesMeansOverTheWindow) {
  StabilityRun seven(58.0F);  // means differ by 7 < 7.5
  EXPECT_EQ(seven.f.select(seven.now_table), kBleLink);

  StabilityRun eight(60.0F);  // by 8
  EXPECT_EQ(eight.f.select(eight.now_table), kWifi);

  // The boundary itself: a difference equal to half the margin switches.
  for (bool exactly_half : {true, false}) {
    StabilityRun run(59.0F);
    const std::vector<float> wifi = run.f.router.scores_since(kWifi, std::numeric_limits<std::int64_t>::min());
    ASSERT_EQ(wifi.size(), 1U);
    const float wifi_now = run.f.total(kWifi, run.now_table.at(kWifi));
    const float ble_now = run.f.total(kBleLink, run.now_table.at(kBleLink));
    const std::vector<float> ble = run.f.router.scores_since(kBleLink, run.f.clock->now_unix_nanos() - 8'000'000'000);
    ASSERT_EQ(ble.size(), 1U);
    // The outcome below turns on the last bit of a float, so the difference is computed from the
    // actual scores instead of assuming 7.5.
    const float difference = (0.0F + wifi[0] + wifi_now) / 2.0F - (0.0F + ble[0] + ble_now) / 2.0F;
    EXPECT_NEAR(difference, 7.5F, 0.001F);
    DorsConfig config;
    // Doubling a float is exact, so half the first margin equals the difference and the move
    // passes. nextafter picks the next larger float, which puts half the margin just above the
    // difference and blocks it.
    config.hysteresis_margin = exactly_half ? 2.0F * difference : std::nextafter(2.0F * difference, 100.0F);
    run.f.router.set_config(config);
    EXPECT_EQ(run.f.select(run.now_table), exactly_half ? kWifi : kBleLink) << exactly_half;
  }
}

// A current transport absent from the table counts as lost, so the move comes after 1 s, well
// inside the cooldown.
TEST(DorsSelection, LostCurrentSwitchesAtOnce) {
  platform::log::ScopedCapture capture;
  RouterFixture f;
  f.select({{kBleLink, ble_rssi(-60)}});
  f.clock->advance_secs(1);
  EXPECT_EQ(f.select({{TransportType::Reticulum, {}}}), TransportType::Reticulum);
  const auto lost = with_message(capture.sink(), "DORS: current transport unavailable, switching immediately");
  ASSERT_EQ(lost.size(), 1U);
  EXPECT_EQ(field_of(lost[0], "lost"), "BLE");
  EXPECT_EQ(field_of(lost[0], "fallback"), "Reticulum");
}

// Internet is taken when it is the only entry, even at -9916, but being current does not protect
// it: BLE replaces it after 1 s despite a signal of -100.
TEST(DorsSelection, LeavesTheDemotedInternetAtOnce) {
  platform::log::ScopedCapture capture;
  RouterFixture f;
  f.select({{TransportType::Internet, {}}});
  EXPECT_EQ(f.router.current(), TransportType::Internet);
  f.clock->advance_secs(1);
  TransportMetrics weak = ble_rssi(-100);
  EXPECT_EQ(f.select({{TransportType::Internet, {}}, {kBleLink, weak}}), kBleLink);
  const auto left = with_message(
      capture.sink(), "DORS: leaving demoted Internet fallback for an available mesh transport (bypassing cooldown)");
  ASSERT_EQ(left.size(), 1U);
  EXPECT_EQ(field_of(left[0], "current"), "Internet");
  EXPECT_EQ(field_of(left[0], "current_score"), "-9916");
}

// Nostr at 5 and Reticulum at exactly 10 (or 11.25 when charging with a
// known battery level), for a message on its last hop.
TransportMetrics nostr_at_5() {
  TransportMetrics m;
  m.bandwidth_bps = 0;
  m.congestion = 1.0F;
  m.energy_cost = 1.0F;
  m.battery_level = 0;
  m.success_rate = 0.0F;
  m.queued_messages = 100;
  return m;
}

TransportMetrics reticulum_at(bool above_ten) {
  TransportMetrics m;
  m.rssi_dbm = -100;
  m.bandwidth_bps = 0;
  m.congestion = 1.0F;
  m.energy_cost = 1.0F;
  m.is_charging = true;
  if (above_ten) m.battery_level = 50;
  m.success_rate = 0.0F;
  return m;
}

// Two recorded failures lift the margin and cooldown, but only for a candidate above 10. Reticulum
// leads by at most 6.25 points after 1 s, so the normal rules would refuse all four runs; exactly
// 10 is not enough, 11.25 is.
TEST(DorsSelection, RepeatedFailuresForceAMoveAboveTen) {
  for (bool failing : {false, true}) {
    for (bool above_ten : {false, true}) {
      RouterFixture f;
      f.message.ttl = 1;
      f.message.hop_count = 1;
      f.select({{TransportType::Nostr, nostr_at_5()}});
      if (failing) {
        f.router.record_failure(TransportType::Nostr);
        f.router.record_failure(TransportType::Nostr);
      }
      f.clock->advance_secs(1);
      const MetricsTable table{{TransportType::Nostr, nostr_at_5()},
                               {TransportType::Reticulum, reticulum_at(above_ten)}};
      EXPECT_FLOAT_EQ(f.total(TransportType::Nostr, table.at(TransportType::Nostr)), 5.0F);
      EXPECT_FLOAT_EQ(f.total(TransportType::Reticulum, table.at(TransportType::Reticulum)),
                      above_ten ? 11.25F : 10.0F);
      const TransportType expected = failing && above_ten ? TransportType::Reticulum : TransportType::Nostr;
      EXPECT_EQ(f.select(table), expected) << failing << above_ten;
    }
  }
}

TEST(DorsSelection, LowSuccessRateForcesAMove) {
  RouterFixture f;
  TransportMetrics poor = nostr_at_5();
  poor.success_count = 1;
  poor.failure_count = 9;
  for (int i = 0; i < 4; ++i) f.select({{TransportType::Nostr, poor}});
  f.clock->advance_secs(1);
  const MetricsTable table{{TransportType::Nostr, poor}, {TransportType::Reticulum, reticulum_at(true)}};
  // The fifth sample completes the window of min_samples.
  EXPECT_EQ(f.select(table), TransportType::Reticulum);
}

// The signal must be below -90, not at it, for at least 20 s: -91 moves at 20 s but not at 19 s,
// and -90 stays even at 40 s.
TEST(DorsSelection, LongWeakBleSignalForcesAMove) {
  const struct {
    std::int16_t rssi;
    std::uint64_t secs;
    TransportType expected;
  } cases[] = {{-91, 20, kWifi}, {-91, 25, kWifi}, {-91, 19, kBleLink}, {-90, 20, kBleLink}, {-90, 40, kBleLink}};
  for (const auto& c : cases) {
    RouterFixture f;
    f.select({{kBleLink, ble_rssi(c.rssi)}});
    f.clock->advance_secs(c.secs);
    // Wi-Fi Direct is placed 5 points above BLE's own score, short of the margin of 15, so a
    // normal move cannot explain a switch here.
    const float ble = f.total(kBleLink, ble_rssi(c.rssi));
    const MetricsTable table{{kBleLink, ble_rssi(c.rssi)}, {kWifi, wifi_total(ble + 5.0F)}};
    EXPECT_EQ(f.select(table), c.expected) << c.rssi << " for " << c.secs;
  }
}

// The 100 s before the override use up the first cooldown, so the refusal 19 s after it can come
// only from the restarted one. At 20 s BLE is taken back.
TEST(DorsSelection, OverrideRestartsTheCooldown) {
  platform::log::ScopedCapture capture;
  RouterFixture f;
  f.select({{kBleLink, ble_rssi(-60)}});
  f.clock->advance_secs(100);
  f.router.override_current(kWifi);
  EXPECT_EQ(f.router.current(), kWifi);
  EXPECT_EQ(f.router.last_switch_at(), f.clock->now_unix_nanos());
  const auto overridden = with_message(capture.sink(), "DORS: current transport overridden by fallback");
  ASSERT_EQ(overridden.size(), 1U);
  EXPECT_EQ(field_of(overridden[0], "previous"), "Some(BLE)");
  EXPECT_EQ(field_of(overridden[0], "new"), "WiFiDirect");

  const MetricsTable table{{kBleLink, ble_rssi(-60)}, {kWifi, wifi_total(62.75F)}};
  f.clock->advance_secs(19);
  EXPECT_EQ(f.select(table), kWifi);
  f.clock->advance_secs(1);
  EXPECT_EQ(f.select(table), kBleLink);
}

// The clock counts 64-bit nanoseconds, where UINT64_MAX seconds would overflow, so set_config
// clamps the durations it stores. The history window is not set here and keeps its default.
TEST(DorsSelection, HugeDurationsAreClampedAndDoNotOverflow) {
  RouterFixture f;
  DorsConfig config;
  config.switch_cooldown_secs = UINT64_MAX;
  config.stability_window_secs = UINT64_MAX;
  config.poor_signal_secs = UINT64_MAX;
  config.congestion_secs = UINT64_MAX;
  config.low_ttl_window_secs = UINT64_MAX;
  f.router.set_config(config);
  EXPECT_EQ(f.router.config().switch_cooldown_secs, kMaxDurationSecs);
  EXPECT_EQ(f.router.config().low_ttl_window_secs, kMaxDurationSecs);
  EXPECT_EQ(f.router.config().history_window, 10U);

  f.message.ttl = 1;
  f.select({{kBleLink, ble_rssi(-100)}});
  f.clock->advance_secs(1000);
  // Even 1000 s is short of the clamped cooldown, so BLE holds against 97. The ttl of 1 is
  // reported as a reason to escalate, yet does not move the choice.
  EXPECT_EQ(f.select({{kBleLink, ble_rssi(-100)}, {kWifi, wifi_total(97.0F)}}), kBleLink);
  EXPECT_EQ(f.router.escalation_reason(), EscalationReason::LowTtl);

  DorsConfig zero;
  zero.switch_cooldown_secs = 0;
  zero.stability_window_secs = kMaxDurationSecs;
  f.router.set_config(zero);
  // Every score ever recorded is inside the window: the means decide.
  EXPECT_EQ(f.select({{kBleLink, ble_rssi(-100)}, {kWifi, wifi_total(97.0F)}}), kWifi);
}

}  // namespace
}  // namespace velkor::transport::router
