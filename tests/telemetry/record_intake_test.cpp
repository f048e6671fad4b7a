// The record intake: failure rate limit, set-up pairing, session counters
// and summaries, one-minute rollups, the pending queue and its size estimate.
#include <gtest/gtest.h>

#include "telemetry/record_intake.h"

namespace velkor::telemetry {
namespace {

// Exactly 28'333'334 minutes, so offsets from 0 to 59'999 fall into one bucket and 60'000 opens
// the next.
constexpr std::int64_t kT0 = 1'700'000'040'000;  // a minute boundary

RecordIntake make_intake(std::uint64_t max_buffered = 4096, std::uint64_t threshold = 262'144) {
  return RecordIntake(kT0, IntakeLimits{max_buffered, threshold, false});
}

// The sample's own time is separate from the now passed to accept. The rollup tests leave now at
// kT0 and move this one, so it is the sample time that picks the minute.
Sample sample_at(std::int64_t ts, std::int64_t neighbors, std::optional<std::uint8_t> link = kWireBle,
                 bool relay = false) {
  return Sample{.ts_ms = ts, .neighbor_count = neighbors, .ack_pending = 1, .retry_total = 2, .retry_critical = 0,
                .link = link, .is_relay = relay};
}

const MetricsRollup* rollup_in(const RecordIntake& intake) {
  for (const PendingRecord& p : intake.pending()) {
    if (const auto* r = std::get_if<MetricsRollup>(&p.record)) return r;
  }
  return nullptr;
}

TEST(FailureRateLimit, FiveHundredPassPerReasonThenOnePerTenSeconds) {
  RecordIntake intake = make_intake();
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(intake.check_failure_rate("timeout", kT0 + i));
  // True means dropped. The allowance comes back 10 s after the first failure at kT0, not after
  // the last of the 500 at kT0 + 499. It is a single failure, so one millisecond later it is
  // already spent.
  EXPECT_TRUE(intake.check_failure_rate("timeout", kT0 + 9'999));
  EXPECT_EQ(intake.dropped_records(), 1U);
  EXPECT_FALSE(intake.check_failure_rate("other", kT0 + 9'999));  // reasons are counted apart
  EXPECT_FALSE(intake.check_failure_rate("timeout", kT0 + 10'000));
  EXPECT_TRUE(intake.check_failure_rate("timeout", kT0 + 10'001));
  // The dropped failures count as failed sends of the next bucket.
  intake.accept(sample_at(kT0 + 20'000, 1), kT0 + 20'000);
  EXPECT_EQ(intake.bucket()->sends.failed, 2U);
}

// take answers the other way round from check_failure_rate: true lets the failure pass. Once 32
// reasons have their own allowance, new a and new b use up one shared 500 between them and new c
// finds it empty, while reason 0 still has 499 left.
TEST(FailureRateLimit, ReasonsBeyondThirtyTwoShareOneBucket) {
  FailureRateLimiter limiter;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(limiter.take("reason " + std::to_string(i), kT0));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(limiter.take(i % 2 ? "new a" : "new b", kT0));
  EXPECT_FALSE(limiter.take("new c", kT0));
  EXPECT_TRUE(limiter.take("reason 0", kT0));
  EXPECT_EQ(limiter.reason_count(), 32U);
  // A clock that went back resets the refill time instead of refilling.
  EXPECT_FALSE(limiter.take("new a", kT0 - 50'000));
  // This is 10 s after the reset point at kT0 - 50'000, so one failure passes. Had the refill time
  // stayed at kT0, it would have to wait until kT0 + 10'000.
  EXPECT_TRUE(limiter.take("new a", kT0 - 40'000));
}

TEST(SessionPairer, StartsAndEndsPairIntoLatencies) {
  SessionPairer pairer;
  pairer.apply(PairingStart{"a", 100}, 100);
  pairer.apply(PairingStart{"a", 150}, 150);  // the first start stays
  pairer.apply(PairingEnd{"a", 400}, 400);
  pairer.apply(PairingEnd{"a", 500}, 500);  // no open start
  pairer.apply(PairingStart{"late", 1'000}, 1'000);
  pairer.apply(PairingEnd{"late", 661'001}, 661'001);  // expired after 10 minutes
  pairer.apply(PairingStart{"back", 900}, 900);
  pairer.apply(PairingEnd{"back", 800}, 800);  // an end before its start adds 0
  // 400 - 100 gives 300, since the second start for a was ignored. The late pair, 660'001 ms
  // apart, leaves no latency, and its start is gone as well, or open_starts would not be 0.
  EXPECT_EQ(pairer.latencies(), (std::deque<std::int64_t>{300, 0}));
  EXPECT_EQ(pairer.open_starts(), 0U);
  EXPECT_TRUE(pairer.apply(CountEncryption{}, 0));
}

TEST(SessionPairer, KeepsTheNewestStartsAndLatencies) {
  SessionPairer pairer;
  for (int i = 0; i < 257; ++i) pairer.apply(PairingStart{"k" + std::to_string(i), 1'000 + i}, 1'000 + i);
  EXPECT_EQ(pairer.open_starts(), 256U);
  pairer.apply(PairingEnd{"k0", 2'000}, 2'000);  // the oldest went
  EXPECT_TRUE(pairer.latencies().empty());
  // The starts are at their limit when x first comes in, and x must survive its own arrival to be
  // paired. The 1'025 latencies run from 0 to 1'024; the oldest is dropped, so 1 is at the front.
  for (int i = 0; i < 1025; ++i) {
    pairer.apply(PairingStart{"x", 0}, 3'000);
    pairer.apply(PairingEnd{"x", i}, 3'000);
  }
  EXPECT_EQ(pairer.latencies().size(), 1024U);
  EXPECT_EQ(pairer.latencies().front(), 1);
}

TEST(SessionSummary, MediansRoundHalvesAwayFromZero) {
  const struct {
    std::vector<std::int64_t> latencies;
    std::int64_t median;
  } cases[] = {{{10, 20, 30, 40}, 25}, {{10, 11}, 11}, {{40, 10, 30}, 30}, {{-3, -2}, -3}};
  // An even count averages the middle two: 20 and 30 give 25, 10 and 11 give 10.5 and so 11, -3
  // and -2 give -2.5 and so -3.
  for (const auto& c : cases) EXPECT_EQ(median_of(c.latencies), c.median);

  RecordIntake intake = make_intake();
  for (std::int64_t latency : {10, 20, 30, 40}) {
    intake.accept(input::Pairing{PairingStart{"p", kT0}}, kT0);
    intake.accept(input::Pairing{PairingEnd{"p", kT0 + latency}}, kT0);
  }
  intake.accept(input::Pairing{CountEncryption{}}, kT0);
  intake.accept(input::Record{{RoutingDecisionRecord{std::nullopt, std::nullopt, kPhaseEscalated, {}, {}, 7}, kT0}},
                kT0);
  intake.accept(input::Record{{RoutingDecisionRecord{std::nullopt, std::nullopt, kPhaseSwitched, {}, {}, 3}, kT0}},
                kT0);
  // The 2.5 s round up to 3. Writing the summary also clears the session's activity, so a later
  // close can tell that nothing new has happened.
  intake.summarize_session(kT0 + 2'500);
  const auto& summary = std::get<SessionSummary>(intake.pending().back().record);
  EXPECT_EQ(summary.latency_p50_ms, 25);
  EXPECT_EQ(summary.duration_s, 3);
  EXPECT_EQ(summary.escalations[kPoorSignal], 1U);
  EXPECT_EQ(summary.routing_escalations, 1U);
  EXPECT_EQ(summary.routing_switches, 1U);
  EXPECT_EQ(summary.encryption_uses, 1U);
  EXPECT_FALSE(intake.session_has_activity());
}

TEST(MetricsRollup, TwoBleSamplesThirtySecondsApartCreditTheWholeMinute) {
  RecordIntake intake = make_intake();
  intake.accept(input::SendAttempted{}, kT0);  // before the first sample: carried into the bucket
  intake.accept(sample_at(kT0 + 10'000, 2), kT0);
  intake.accept(sample_at(kT0 + 40'000, 5, kWireBle, true), kT0);
  intake.accept(sample_at(kT0 - 1, 9), kT0);  // an earlier minute: ignored
  EXPECT_EQ(rollup_in(intake), nullptr);
  intake.accept(sample_at(kT0 + 60'000, 1), kT0);
  const MetricsRollup* rollup = rollup_in(intake);
  ASSERT_NE(rollup, nullptr);
  EXPECT_EQ(rollup->start_ms, kT0);
  EXPECT_EQ(rollup->duration_s, 60);
  EXPECT_EQ(rollup->transport_ms[kWireBle], 50'000);  // 30 s between the samples, 20 s after the second
  // Time is credited to the state of the earlier sample: 10 s to 40 s counts as not relaying, 40 s
  // to the minute's end as relaying. The 10 s before the first sample are credited to no state.
  EXPECT_EQ(rollup->relay_s, 20);
  EXPECT_EQ(rollup->neighbor_count_p50, 4);  // (2 + 5) / 2 = 3.5, away from zero
  EXPECT_DOUBLE_EQ(rollup->neighbor_count_avg, 3.5);
  EXPECT_EQ(rollup->neighbor_count_max, 5);
  EXPECT_EQ(rollup->sends_attempted, 1);
  EXPECT_EQ(rollup->transport, kWireBle);
  EXPECT_EQ(intake.pending().back().ts_ms, kT0);
}

// One sample with a link, neighbours and a pending ack is not enough to make a minute worth
// queueing.
TEST(MetricsRollup, QuietMinutesGiveNoRollup) {
  RecordIntake intake = make_intake();
  intake.accept(sample_at(kT0, 2), kT0);
  intake.accept(sample_at(kT0 + 60'000, 2), kT0);
  EXPECT_EQ(rollup_in(intake), nullptr);
  EXPECT_FALSE(build_rollup(MetricsBucket{}, BucketEnd::Early).has_value());
}

TEST(UsageSession, BackgroundClosesTheBucketEarlyAndSummarisesOnce) {
  RecordIntake intake = make_intake();
  intake.accept(sample_at(kT0 + 1'000, 1, kWireInternet), kT0);
  intake.accept(sample_at(kT0 + 3'600, 3, kWireInternet), kT0);
  intake.close_bucket_and_summarize(kT0 + 5'000);
  ASSERT_EQ(intake.pending().size(), 2U);
  const auto& early = std::get<MetricsRollup>(intake.pending()[0].record);
  // An early end stops at the last sample, not at the close at 5 s, so 3.6 s round to 4. The link
  // gets 3'600 - 1'000 = 2'600 ms, without the credit after the last sample that a full minute
  // gives.
  EXPECT_EQ(early.duration_s, 4);  // 3.6 s since the minute began
  EXPECT_EQ(early.transport_ms[kWireInternet], 2'600);
  EXPECT_TRUE(std::holds_alternative<SessionSummary>(intake.pending()[1].record));
  // Nothing new since: no second summary, and sends counted while no
  // bucket is open are discarded.
  intake.accept(input::SendAttempted{}, kT0);
  intake.close_bucket_and_summarize(kT0 + 6'000);
  EXPECT_EQ(intake.pending().size(), 2U);
  intake.accept(sample_at(kT0 + 7'000, 1), kT0);
  EXPECT_EQ(intake.bucket()->sends.attempted, 0U);

  const platform::codec::Uuid before = intake.session_id();
  intake.start_new_session(kT0 + 8'000);
  EXPECT_NE(intake.session_id(), before);
  EXPECT_EQ(intake.session_started_ms(), kT0 + 8'000);
  // A record gets its session id when it is pushed. Those queued before the new session keep the
  // old id, so one queue can hold both.
  intake.push(SessionMissingRecord{0}, kT0);
  EXPECT_EQ(intake.pending().back().session_id, intake.session_id());
  EXPECT_EQ(intake.pending().front().session_id, before);
}

TEST(PendingQueue, BoundedAndEstimated) {
  // With room for one, a further push throws out the oldest: a and b go and are counted, c stays.
  RecordIntake one = make_intake(1);
  one.push(FailedRecord{"a", 0}, kT0);
  one.push(FailedRecord{"b", 0}, kT0);
  one.push(FailedRecord{"c", 0}, kT0);
  ASSERT_EQ(one.pending_count(), 1U);
  EXPECT_EQ(std::get<FailedRecord>(one.pending().front().record).reason, "c");
  EXPECT_EQ(one.dropped_records(), 2U);

  const struct {
    WireRecord record;
    std::uint64_t size;
  } sizes[] = {{DeliveredRecord{}, 108},       {FailedRecord{"abc", 0}, 91},    {DeferredRecord{"", 0}, 88},
               {RelayedRecord{}, 88},          {PromotedRecord{}, 96},         {DemotedRecord{"ab"}, 66},
               {DemotedBatteryRecord{}, 88},   {TransportStateRecord{}, 128},  {CapabilityRecord{}, 138},
               {DecryptionFailedRecord{}, 108}, {SessionMissingRecord{}, 78},  {MetricsRollup{}, 568},
               {SessionSummary{}, 308},
               {RoutingDecisionRecord{std::nullopt, std::vector<ScoredCandidate>(2), 0, {}, {}, {}}, 468}};
  for (const auto& s : sizes) EXPECT_EQ(estimated_size(s.record), s.size) << event_type(s.record);

  RecordIntake intake = make_intake(4096, 200);
  EXPECT_FALSE(intake.push(DeliveredRecord{}, kT0));
  // Reaching the threshold answers true and starts the estimate again from 0, but the queue keeps
  // its records: the third push is measured as 108, not 324, and take_pending still returns three.
  EXPECT_TRUE(intake.push(DeliveredRecord{}, kT0));  // 216 >= 200
  EXPECT_EQ(intake.estimated_bytes(), 0U);
  EXPECT_FALSE(intake.push(DeliveredRecord{}, kT0));
  EXPECT_EQ(intake.take_pending().size(), 3U);
  EXPECT_EQ(intake.estimated_bytes(), 0U);
  EXPECT_EQ(intake.pending_count(), 0U);
}

}  // namespace
}  // namespace velkor::telemetry
