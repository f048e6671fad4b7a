/*
 * Checks when the router advises moving from BLE to Wi-Fi. A select call feeds it link metrics,
 * from which it starts, keeps or clears time stamps for low TTL, poor signal and congestion;
 * escalation_reason then compares those stamps with the clock. Tests therefore select first,
 * advance the manual clock and read the reason last. Failure counts and the success rate can also
 * give a reason, a set priority picks one when several apply, and a low battery withholds the
 * advice.
 */
#include <gtest/gtest.h>

#include "transport/router/router_fixture.h"

namespace velkor::transport::router {
namespace {

using testing::ble_rssi;
using testing::RouterFixture;
using transport::TransportMetrics;

constexpr TransportType kBle = TransportType::Ble;

TEST(DorsEscalation, LowTtlStampFollowsTheMessages) {
  RouterFixture f;
  // The threshold applies to ttl - 1: here 2 - 1 = 1 is below 2, so the stamp is set. Further
  // down, 3 gives 2 and leaves it, and 4 gives 3 and clears it.
  f.message.ttl = 2;
  f.select({{kBle, {}}});
  const auto stamped = f.router.low_ttl_seen_at();
  ASSERT_TRUE(stamped.has_value());

  // Moves time on so that a renewed stamp would differ from the kept one.
  f.clock->advance_secs(5);
  f.message.ttl = 3;  // ttl - 1 equals the threshold: left alone
  f.select({{kBle, {}}});
  EXPECT_EQ(f.router.low_ttl_seen_at(), stamped);

  // Without BLE in the table nothing is stamped or cleared.
  f.message.ttl = 4;
  f.select({{TransportType::Internet, {}}});
  EXPECT_EQ(f.router.low_ttl_seen_at(), stamped);

  // The ttl is still 4, as in the select before; having BLE in the table is what lets it clear the
  // stamp.
  f.select({{kBle, {}}});
  EXPECT_EQ(f.router.low_ttl_seen_at(), std::nullopt);
}

TEST(DorsEscalation, LowTtlHoldsForTheWindowInclusive) {
  RouterFixture f;
  f.message.ttl = 1;
  f.select({{kBle, {}}});
  // 20 s is the last moment that counts; a nanosecond later the reason is gone without any new
  // select.
  f.clock->advance_secs(20);
  EXPECT_EQ(f.router.escalation_reason(), EscalationReason::LowTtl);
  EXPECT_TRUE(f.router.should_escalate_to_wifi());
  f.clock->advance_nanos(1);
  EXPECT_EQ(f.router.escalation_reason(), std::nullopt);
  EXPECT_FALSE(f.router.should_escalate_to_wifi());
}

TEST(DorsEscalation, PoorSignalAfterItsDuration) {
  RouterFixture f;
  // -85 already counts as poor, while -84 further down does not.
  f.select({{kBle, ble_rssi(-85)}});
  ASSERT_TRUE(f.router.ble_poor_signal_since().has_value());
  const auto since = f.router.ble_poor_signal_since();
  // 9999 ms + 1 ms reaches the full 10 s, measured from the first poor reading and not from the
  // -90 one.
  f.clock->advance_millis(9'999);
  f.select({{kBle, ble_rssi(-90)}});  // still poor: the stamp keeps its start
  EXPECT_EQ(f.router.ble_poor_signal_since(), since);
  EXPECT_EQ(f.router.escalation_reason(), std::nullopt);
  f.clock->advance_millis(1);
  EXPECT_EQ(f.router.escalation_reason(), EscalationReason::PoorSignal);

  f.select({{kBle, {}}});  // no RSSI: unchanged
  EXPECT_EQ(f.router.ble_poor_signal_since(), since);
  f.select({{kBle, ble_rssi(-84)}});
  EXPECT_EQ(f.router.ble_poor_signal_since(), std::nullopt);
  EXPECT_EQ(f.router.escalation_reason(), std::nullopt);
}

TransportMetrics ble_queue(std::uint64_t depth) {
  TransportMetrics m;
  m.queued_messages = depth;
  return m;
}

TEST(DorsEscalation, CongestionStampAndRelease) {
  RouterFixture f;
  DorsConfig config;
  config.history_window = 1;  // the queue mean is the latest depth
  f.router.set_config(config);

  f.select({{kBle, ble_queue(50)}});
  const auto since = f.router.ble_congested_since();
  ASSERT_TRUE(since.has_value());
  f.clock->advance_secs(10);
  EXPECT_EQ(f.router.escalation_reason(), EscalationReason::Congestion);

  // Stamp and reason use different levels. A depth of 30 keeps the stamp but gives no reason,
  // since the reason also needs the present mean to be at least 50.
  f.select({{kBle, ble_queue(30)}});  // above the release level 25: kept
  EXPECT_EQ(f.router.ble_congested_since(), since);
  EXPECT_EQ(f.router.escalation_reason(), std::nullopt);  // the mean fell below 50
  f.select({{kBle, ble_queue(25)}});
  EXPECT_EQ(f.router.ble_congested_since(), std::nullopt);
}

TEST(DorsEscalation, CongestionUsesTheWindowMean) {
  RouterFixture f;
  // One sample of 100 followed by zeros: the mean reaches the release level of 25 only at the
  // fourth select, 100 / 4.
  f.select({{kBle, ble_queue(100)}});
  ASSERT_TRUE(f.router.ble_congested_since().has_value());
  // Depth 0 now, but the mean (50) is still at the threshold.
  f.select({{kBle, ble_queue(0)}});
  ASSERT_TRUE(f.router.ble_congested_since().has_value());
  f.select({{kBle, ble_queue(0)}});  // mean 33.3: above the release level
  ASSERT_TRUE(f.router.ble_congested_since().has_value());
  f.select({{kBle, ble_queue(0)}});  // mean 25
  EXPECT_EQ(f.router.ble_congested_since(), std::nullopt);

  DorsConfig zero;
  // With a threshold of 0 a depth of 1 is enough to stamp. The next 0 clears it, although the
  // window still holds that 1 and its mean is above 0.
  zero.congestion_queue_threshold = 0;
  f.router.set_config(zero);
  f.select({{kBle, ble_queue(1)}});
  EXPECT_TRUE(f.router.ble_congested_since().has_value());
  f.select({{kBle, ble_queue(0)}});
  EXPECT_EQ(f.router.ble_congested_since(), std::nullopt);
}

TEST(DorsEscalation, ReasonsFollowTheirPriority) {
  RouterFixture f;
  f.message.ttl = 1;
  // TTL, queue, signal and failures are all bad here, so the reason returned shows the priority.
  // Two recorded failures then put the retry reason above poor signal.
  TransportMetrics m = ble_queue(60);
  m.rssi_dbm = -95;
  m.failure_count = 5;
  for (int i = 0; i < 5; ++i) f.select({{kBle, m}});
  f.clock->advance_secs(10);
  EXPECT_EQ(f.router.escalation_reason(), EscalationReason::PoorSignal);
  f.router.record_failure(kBle);
  f.router.record_failure(kBle);
  EXPECT_EQ(f.router.escalation_reason(), EscalationReason::RetryThreshold);

  // Each row removes the reason that won before it: -60 is no poor signal, queue 0 no congestion
  // and ttl 8 no low TTL.
  const struct {
    std::optional<std::int16_t> rssi;
    std::uint64_t queue;
    std::uint8_t ttl;
    std::optional<EscalationReason> expected;
  } ladder[] = {
      {-60, 60, 1, EscalationReason::Congestion},
      {-60, 0, 1, EscalationReason::LowTtl},
      {-60, 0, 8, EscalationReason::LowSuccessRate},
  };
  RouterFixture g;
  for (const auto& step : ladder) {
    TransportMetrics n = ble_queue(step.queue);
    n.rssi_dbm = step.rssi;
    n.failure_count = 5;
    g.message.ttl = step.ttl;
    DorsConfig config;
    // One router serves all rows, so a window of 1 is needed to drop the previous row's depth;
    // min_samples of 1 lets a single select count for the success rate.
    config.history_window = 1;
    config.min_samples = 1;
    g.router.set_config(config);
    g.select({{kBle, n}});
    // Long enough for congestion to count (10 s) and, over the two rows with ttl 1, still within
    // the 20 s low-TTL window.
    g.clock->advance_secs(10);
    EXPECT_EQ(g.router.escalation_reason(), step.expected);
  }
}

TEST(DorsEscalation, LowBatteryBlocksUnlessCharging) {
  for (bool charging : {false, true}) {
    RouterFixture f;
    f.message.ttl = 1;
    TransportMetrics m;
    m.battery_level = 20;
    m.is_charging = charging;
    f.select({{kBle, m}});
    // The verdict keeps the reason beside the block, whereas escalation_reason returns nothing
    // while the battery blocks.
    const EscalationVerdict verdict = f.router.evaluate_escalation();
    EXPECT_EQ(verdict.battery_block, !charging);
    EXPECT_EQ(verdict.reason, EscalationReason::LowTtl);
    EXPECT_EQ(f.router.should_escalate_to_wifi(), charging);
    EXPECT_EQ(f.router.escalation_reason(),
              charging ? std::optional(EscalationReason::LowTtl) : std::optional<EscalationReason>());
  }
  // A level of 30 does not block, even without charging: the level has to be below the threshold.
  RouterFixture at_threshold;
  at_threshold.message.ttl = 1;
  TransportMetrics m;
  m.battery_level = 30;
  at_threshold.select({{kBle, m}});
  EXPECT_TRUE(at_threshold.router.should_escalate_to_wifi());
}

}  // namespace
}  // namespace velkor::transport::router
