/*
 * Gathers the load samples of one minute and condenses them into a rollup. apply() charges the
 * time between two samples to the link and relay role of the earlier one, because that state held
 * until the later one came. build_rollup() charges the rest of a full minute the same way, then
 * derives averages, maxima and the median. Time and send counts saturate rather than wrap.
 */
#include "telemetry/metrics_bucket.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "platform/base/arith.h"
#include "telemetry/numbers.h"

namespace velkor::telemetry {

namespace {

// The result indexes transport_ms, so no link, or one outside these three kinds, must map to
// kRollupNone.
std::uint8_t rollup_transport(std::optional<std::uint8_t> link) {
  if (link && (*link == kWireBle || *link == kWireWifiDirect || *link == kWireInternet)) return *link;
  return kRollupNone;
}

// Subtracting as unsigned avoids signed overflow when the two times lie far apart; times out of
// order give 0.
std::uint64_t nonnegative_gap(std::int64_t later, std::int64_t earlier) {
  return later > earlier ? static_cast<std::uint64_t>(later) - static_cast<std::uint64_t>(earlier) : 0;
}

double mean_of(const std::vector<std::int64_t>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  // Summing as double avoids integer overflow, at the cost of exactness for very large values.
  for (std::int64_t v : values) sum += static_cast<double>(v);
  return sum / static_cast<double>(values.size());
}

std::int64_t max_of(const std::vector<std::int64_t>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

}  // namespace

std::int64_t MetricsBucket::minute_of(std::int64_t ts_ms) {
  std::int64_t minute = ts_ms / kMinuteMs;
  // Division truncates towards zero, so -1 ms would land in minute 0; the step down puts it at
  // -60,000.
  if (ts_ms % kMinuteMs < 0) --minute;
  return minute * kMinuteMs;
}

void MetricsBucket::apply(const Sample& sample) {
  if (samples > 0) {
    const std::uint64_t gap = nonnegative_gap(sample.ts_ms, last_sample_ms);
    transport_ms[transport] = saturating_add(transport_ms[transport], gap);
    if (is_relay) relay_ms = saturating_add(relay_ms, gap);
  }
  // A sample with an older time must not move this back, or the same stretch would be charged
  // twice. Its link and role still become the current ones.
  last_sample_ms = std::max(last_sample_ms, sample.ts_ms);
  transport = rollup_transport(sample.link);
  is_relay = sample.is_relay;
  samples = saturating_add(samples, std::uint32_t{1});
  neighbor_counts.push_back(sample.neighbor_count);
  ack_pending.push_back(sample.ack_pending);
  retry_totals.push_back(sample.retry_total);
  retry_critical.push_back(sample.retry_critical);
}

std::int64_t median_of(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  if (values.size() % 2 == 1) return values[middle];
  return mean_of_two(values[middle - 1], values[middle]);
}

// The bucket is taken by value, since the closing credit below changes it.
std::optional<MetricsRollup> build_rollup(MetricsBucket bucket, BucketEnd end) {
  MetricsRollup rollup;
  if (end == BucketEnd::Full) {
    const std::int64_t minute_end = bucket.start_ms + MetricsBucket::kMinuteMs;
    // With the last sample at 55,000 ms into the minute, the final 5,000 ms go to its link; a
    // sample past the end adds nothing.
    const std::uint64_t rest = nonnegative_gap(minute_end, bucket.last_sample_ms);
    bucket.transport_ms[bucket.transport] = saturating_add(bucket.transport_ms[bucket.transport], rest);
    if (bucket.is_relay) bucket.relay_ms = saturating_add(bucket.relay_ms, rest);
    rollup.duration_s = 60;
  } else {
    // An early close ends at the last sample: 42,500 ms in gives 43 s.
    rollup.duration_s = rounded_seconds(bucket.last_sample_ms - bucket.start_ms);
  }
  const SendCounts& sends = bucket.sends;
  if (bucket.samples < 2 && sends.attempted == 0 && sends.succeeded == 0 && sends.failed == 0) return std::nullopt;

  rollup.start_ms = bucket.start_ms;
  rollup.neighbor_count_avg = mean_of(bucket.neighbor_counts);
  rollup.neighbor_count_max = max_of(bucket.neighbor_counts);
  // Sends alone can justify a rollup, so there may be no samples, which median_of does not accept.
  rollup.neighbor_count_p50 = bucket.neighbor_counts.empty() ? 0 : median_of(bucket.neighbor_counts);
  rollup.ack_pending_avg = mean_of(bucket.ack_pending);
  rollup.ack_pending_max = max_of(bucket.ack_pending);
  rollup.retry_queue_total_avg = mean_of(bucket.retry_totals);
  rollup.retry_queue_total_max = max_of(bucket.retry_totals);
  rollup.retry_queue_critical_max = max_of(bucket.retry_critical);
  for (std::size_t i = 0; i < bucket.transport_ms.size(); ++i) rollup.transport_ms[i] = saturated_signed(bucket.transport_ms[i]);
  rollup.relay_s = rounded_seconds(saturated_signed(bucket.relay_ms));
  rollup.sends_attempted = saturated_signed(sends.attempted);
  rollup.sends_succeeded = saturated_signed(sends.succeeded);
  rollup.sends_failed = saturated_signed(sends.failed);
  rollup.transport = bucket.transport;
  return rollup;
}

}  // namespace velkor::telemetry
