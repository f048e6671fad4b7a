/*
 * Checks how the router turns link metrics into scores. score_transport rates signal, hops,
 * bandwidth, headroom, energy, delivery and backlog and combines them into a total, which
 * preferences then raise or lower. select also stores samples in windows of limited length, and a
 * later score can fall back on them when a metric is absent. The lists rank transports by total,
 * and reported_scores undoes the Internet demotion in the copy it returns. Expected values rest on
 * the default configuration unless a test calls set_config first.
 */
#include <gtest/gtest.h>

#include <limits>

#include "transport/router/router_fixture.h"

namespace velkor::transport::router {
namespace {

using testing::ble_rssi;
using testing::RouterFixture;
using transport::TransportMetrics;

// Sets the BLE baseline: the total of 91.75 returns in later tests, where a preference or a
// ranking is measured against it.
TEST(DorsScoring, BleAtRssiMinus60WithNothingElseKnown) {
  RouterFixture f;
  const TransportScore s = f.router.score_transport(TransportType::Ble, f.message, ble_rssi(-60));
  EXPECT_FLOAT_EQ(s.signal, 85.0F);
  EXPECT_FLOAT_EQ(s.hop_budget, 100.0F);
  EXPECT_FLOAT_EQ(s.bandwidth, 40.0F);
  EXPECT_FLOAT_EQ(s.headroom, 100.0F);
  EXPECT_FLOAT_EQ(s.energy, 90.0F);
  EXPECT_FLOAT_EQ(s.delivery, 85.0F);
  EXPECT_FLOAT_EQ(s.backlog, 100.0F);
  EXPECT_FLOAT_EQ(s.total, 91.75F);
}

TEST(DorsScoring, InternetIsDemotedUnlessOnlinePreferred) {
  RouterFixture f;
  // Internet earns 84 by its metrics, and the 10000 taken off puts it behind any transport with an
  // ordinary total, though it stays in the list.
  EXPECT_FLOAT_EQ(f.total(TransportType::Internet, {}), 84.0F - 10000.0F);

  DorsConfig online;
  online.prefer_online = true;
  f.router.set_config(online);
  // Preferring online drops the demotion and also raises the score: bandwidth is 70 here against
  // 50 under the default configuration, and the total is 106 against 84.
  const TransportScore s = f.router.score_transport(TransportType::Internet, f.message, {});
  EXPECT_FLOAT_EQ(s.bandwidth, 70.0F);
  EXPECT_FLOAT_EQ(s.total, 106.0F);
}

TEST(DorsScoring, InternetPreferenceOnlyForTheExactValue) {
  RouterFixture f;
  f.message.metadata["transport_preference"] = "internet";
  // The preference replaces the demotion with a bonus: 84 + 50 = 134. BLE pays for it, 91.75 - 40
  // = 51.75.
  EXPECT_FLOAT_EQ(f.total(TransportType::Internet, {}), 134.0F);
  EXPECT_FLOAT_EQ(f.total(TransportType::Ble, ble_rssi(-60)), 51.75F);
  EXPECT_FLOAT_EQ(f.total(TransportType::Nostr, {}), 111.0F);
  EXPECT_FLOAT_EQ(f.total(TransportType::WifiDirect, {}), 94.25F);
  // BLE with a weak signal loses 40 and floors at 0.
  TransportMetrics weak = ble_rssi(-120);
  weak.energy_cost = 1.0F;
  weak.congestion = 1.0F;
  weak.queued_messages = 1000;
  weak.success_rate = 0.0F;
  weak.failure_rate = 1.0F;
  EXPECT_FLOAT_EQ(f.total(TransportType::Ble, weak), 0.0F);

  // Other values change nothing, not even "ble" for BLE itself: Internet is back at 84 - 10000 =
  // -9916 and BLE at its baseline. The match is case-sensitive, as "Internet" shows.
  for (const char* other : {"Internet", "ble", ""}) {
    f.message.metadata["transport_preference"] = other;
    EXPECT_FLOAT_EQ(f.total(TransportType::Internet, {}), -9916.0F) << other;
    EXPECT_FLOAT_EQ(f.total(TransportType::Ble, ble_rssi(-60)), 91.75F) << other;
  }
}

// The curve is made of straight pieces: 1.5 points per dB from -50 to -70, 2 per dB from -70 to
// -85, then 40 points over the last 15 dB to -100. So -91 gives 9 x 40 / 15 = 24. Outside -50 and
// -100 it stays at 100 and 0.
TEST(DorsScoring, SignalCurve) {
  RouterFixture f;
  const struct {
    std::int16_t rssi;
    float signal;
  } cases[] = {{-40, 100.0F}, {-50, 100.0F}, {-60, 85.0F}, {-70, 70.0F}, {-85, 40.0F},
               {-91, 24.0F},  {-100, 0.0F},  {-120, 0.0F}};
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Ble, f.message, ble_rssi(c.rssi)).signal, c.signal)
        << c.rssi;
  }
  // Without any RSSI, present or remembered, BLE gets a middle value of 50. Internet ignores the
  // RSSI it is given: -100 would be 0 on the curve, yet it scores 60.
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Ble, f.message, {}).signal, 50.0F);
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Internet, f.message, ble_rssi(-100)).signal, 60.0F);
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Nostr, f.message, {}).signal, 50.0F);
}

// Only select stores samples, so two calls fill the window before a score without RSSI is asked
// for. Their mean is (-50 - 70) / 2 = -60, which the curve turns into 85.
TEST(DorsScoring, SignalFallsBackToTheWindowMean) {
  RouterFixture f;
  f.select({{TransportType::Ble, ble_rssi(-50)}});
  f.select({{TransportType::Ble, ble_rssi(-70)}});
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Ble, f.message, {}).signal, 85.0F);
}

TEST(DorsScoring, BatteryAndChargingAdjustEnergy) {
  RouterFixture f;
  TransportMetrics low;
  low.battery_level = 10;
  // A low battery steers towards BLE: Wi-Fi Direct drops to 20 from the 40 it has at full charge,
  // while BLE rises from 90 to 100.
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::WifiDirect, f.message, low).energy, 20.0F);
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Ble, f.message, low).energy, 100.0F);

  TransportMetrics full;
  full.battery_level = 100;
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::WifiDirect, f.message, full).energy, 40.0F);

  TransportMetrics half;
  half.battery_level = 50;
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Internet, f.message, half).energy, 60.0F - 7.5F);
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Reticulum, f.message, half).energy, 75.0F);

  // Charging outweighs the low level: at 5 % Wi-Fi Direct scores 50, more than the 40 of a full
  // battery that is not charging.
  TransportMetrics charging;
  charging.battery_level = 5;
  charging.is_charging = true;
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::WifiDirect, f.message, charging).energy, 50.0F);
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Ble, f.message, charging).energy, 100.0F);
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Internet, f.message, charging).energy, 70.0F);

  // Charging counts even when the level is unknown, but for less: 65 here against 70 with a known
  // level of 5.
  TransportMetrics charging_unknown_level;
  charging_unknown_level.is_charging = true;
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Internet, f.message, charging_unknown_level).energy, 65.0F);

  TransportMetrics costly;
  // A cost of 0.9 would be 90 points without the cap. For Wi-Fi Direct even the capped 40 brings
  // the term down to 0.
  costly.energy_cost = 0.9F;  // capped at 40 points
  costly.extended_scoring = true;
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Ble, f.message, costly).energy, 55.0F);
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::WifiDirect, f.message, costly).energy, 0.0F);
}

TEST(DorsScoring, QueueDepthAndFailuresLowerHeadroomAndBacklog) {
  RouterFixture f;
  TransportMetrics deep;
  // A depth of 75 uses up the whole backlog term but only 30 points of headroom, so the two terms
  // fall at different rates.
  deep.queued_messages = 75;
  TransportScore s = f.router.score_transport(TransportType::Ble, f.message, deep);
  EXPECT_FLOAT_EQ(s.headroom, 70.0F);
  EXPECT_FLOAT_EQ(s.backlog, 0.0F);

  TransportMetrics failing;
  failing.success_count = 1;
  failing.failure_count = 3;
  s = f.router.score_transport(TransportType::Ble, f.message, failing);
  // Delivery is the share of successes, 1 / (1 + 3) = 25 %. It comes from the counts given in the
  // call, with nothing in the window yet.
  EXPECT_FLOAT_EQ(s.delivery, 25.0F);
  EXPECT_FLOAT_EQ(s.backlog, 60.0F);  // the penalty stops at 40 points

  TransportMetrics loaded;
  loaded.extended_scoring = true;
  loaded.load_level = 8;  // twice the reference: backlog x (1 - 0.4)
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Ble, f.message, loaded).backlog, 60.0F);
  // 4 is the reference load itself, and up to there the backlog is not reduced.
  loaded.load_level = 4;
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Ble, f.message, loaded).backlog, 100.0F);
}

// The term is the share of hops left, (4 - 3) / 4 = 25 %. A ttl of 0 cannot be divided by and
// scores the full 100, and 5 hops on a ttl of 2 would be negative and stop at 0.
TEST(DorsScoring, HopBudget) {
  RouterFixture f;
  f.message.ttl = 4;
  f.message.hop_count = 3;
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Ble, f.message, {}).hop_budget, 25.0F);
  f.message.ttl = 0;
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Ble, f.message, {}).hop_budget, 100.0F);
  f.message.ttl = 2;
  f.message.hop_count = 5;
  EXPECT_FLOAT_EQ(f.router.score_transport(TransportType::Ble, f.message, {}).hop_budget, 0.0F);
}

TEST(DorsScoring, WindowsKeepTheNewestSamples) {
  RouterFixture f;
  DorsConfig config;
  config.history_window = 2;
  f.router.set_config(config);
  for (std::uint64_t q : {1, 2, 3}) {
    TransportMetrics m;
    m.queued_messages = q;
    m.success_count = static_cast<std::uint32_t>(q);
    m.failure_count = 1;
    f.select({{TransportType::Ble, m}});
  }
  const LinkHistory* past = f.router.history(TransportType::Ble);
  ASSERT_NE(past, nullptr);
  // The sample for 1 fell out when 3 arrived. The success rates left are 2 / (2 + 1) and 3 / (3 +
  // 1).
  EXPECT_EQ(past->queue_depth, (std::deque<std::uint64_t>{2, 3}));
  EXPECT_EQ(past->success, (std::deque<float>{2.0F / 3.0F, 0.75F}));
  // A metric that was absent adds no sample, so the windows of one link can differ in length.
  EXPECT_TRUE(past->rssi.empty());

  config.history_window = 0;  // treated as 1
  f.router.set_config(config);
  // The new sample of 0 pushes out both 2 and 3, so a smaller window also trims what was stored
  // before.
  f.select({{TransportType::Ble, {}}});
  EXPECT_EQ(f.router.history(TransportType::Ble)->queue_depth, (std::deque<std::uint64_t>{0}));
}

TEST(DorsScoring, AHugeHistoryWindowIsCappedSoSendsDoNotGrowMemory) {
  RouterFixture f;
  DorsConfig config;
  config.history_window = UINT64_MAX;
  f.router.set_config(config);
  EXPECT_EQ(f.router.config().history_window, kMaxHistoryWindow);
  // Runs kMaxHistoryWindow + 1 times, one more than is kept, so both the sample window and the
  // list of past scores must drop their oldest entry.
  for (std::uint64_t i = 0; i <= kMaxHistoryWindow; ++i) f.select({{TransportType::Ble, {}}});
  EXPECT_EQ(f.router.history(TransportType::Ble)->queue_depth.size(), kMaxHistoryWindow);
  EXPECT_EQ(f.router.scores_since(TransportType::Ble, 0).size(), kMaxHistoryWindow);
}

TEST(DorsScoring, ListsOrderByTotalThenRank) {
  RouterFixture f;
  const MetricsTable table{{TransportType::Internet, {}},
                           {TransportType::Ble, ble_rssi(-60)},
                           {TransportType::WifiDirect, {}},
                           {TransportType::Reticulum, {}}};
  // Internet comes first in the table but last in the list, because its demoted total is far below
  // zero.
  const std::vector<RankedTransport> list = f.router.score_all(f.message, table);
  ASSERT_EQ(list.size(), 4U);
  EXPECT_EQ(list[0].kind, TransportType::WifiDirect);
  EXPECT_EQ(list[1].kind, TransportType::Ble);
  EXPECT_EQ(list[3].kind, TransportType::Internet);
  const std::vector<TransportScore> detailed = f.router.score_all_detailed(f.message, table);
  ASSERT_EQ(detailed.size(), 4U);
  // Both lists must agree in order and in exact totals, so that a caller can use either one for
  // the same message and table.
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(detailed[i].kind, list[i].kind);
    EXPECT_EQ(detailed[i].total, list[i].total);
  }

  // The NaN total has no order against the others, and a plain < on it would break the ordering
  // rule a sort relies on. Of the three totals of 5, Internet ranks ahead of BLE, and Nostr comes
  // after both.
  std::vector<RankedTransport> ties{{TransportType::Nostr, 5.0F},
                                    {TransportType::Ble, 5.0F},
                                    {TransportType::Reticulum, std::numeric_limits<float>::quiet_NaN()},
                                    {TransportType::Internet, 5.0F},
                                    {TransportType::WifiDirect, 7.0F}};
  sort_by_total_then_rank(ties);
  EXPECT_EQ(ties[0].kind, TransportType::WifiDirect);
  EXPECT_EQ(ties[1].kind, TransportType::Internet);
  EXPECT_EQ(ties[2].kind, TransportType::Ble);
}

TEST(DorsScoring, ReportedScoresLiftDemotedTotals) {
  RouterFixture f;
  const MetricsTable table{{TransportType::Internet, {}}, {TransportType::Ble, ble_rssi(-60)}};
  const auto detailed = f.router.score_all_detailed(f.message, table);
  // The order of the detailed list is kept and only the demotion is undone: -9916 + 10000 = 84,
  // while the bandwidth term stays 50. A false flag or a missing list gives an empty result.
  const auto reported = DorsRouter::reported_scores(detailed, true);
  ASSERT_EQ(reported.size(), 2U);
  EXPECT_FLOAT_EQ(reported[0].total, 91.75F);
  EXPECT_FLOAT_EQ(reported[1].total, 84.0F);
  EXPECT_FLOAT_EQ(reported[1].bandwidth, 50.0F);
  EXPECT_TRUE(DorsRouter::reported_scores(detailed, false).empty());
  EXPECT_TRUE(DorsRouter::reported_scores(std::nullopt, true).empty());
  // -10500 + 10000 is still -500, so it stops at 0. A total that was not demoted passes through
  // unchanged.
  EXPECT_FLOAT_EQ(normalized_score(-10'500.0F), 0.0F);
  EXPECT_FLOAT_EQ(normalized_score(12.5F), 12.5F);
}

// A transport with no recorded failure reads as 0. These are the counts that give the retry reason
// for escalation, so resetting them also takes that reason away.
TEST(DorsScoring, FailureCounters) {
  RouterFixture f;
  EXPECT_EQ(f.router.consecutive_failures(TransportType::Ble), 0U);
  f.router.record_failure(TransportType::Ble);
  f.router.record_failure(TransportType::Ble);
  EXPECT_EQ(f.router.consecutive_failures(TransportType::Ble), 2U);
  f.router.reset_failure_count(TransportType::Ble);
  EXPECT_EQ(f.router.consecutive_failures(TransportType::Ble), 0U);
}

}  // namespace
}  // namespace velkor::transport::router
