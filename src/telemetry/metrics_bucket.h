// MetricsBucket: the per-tick samples of one wall-clock minute, and the
// rollup a finished (or early-closed) bucket becomes. Value type; pure
// functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "telemetry/wire_record.h"

namespace velkor::telemetry {

// One per-tick sample of the mesh's load.
struct Sample {
  std::int64_t ts_ms = 0;
  std::int64_t neighbor_count = 0;
  std::int64_t ack_pending = 0;
  std::int64_t retry_total = 0;
  std::int64_t retry_critical = 0;
  std::optional<std::uint8_t> link;  // wire transport kind
  bool is_relay = false;
};

struct SendCounts {
  std::uint64_t attempted = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;
};

struct MetricsBucket {
  static constexpr std::int64_t kMinuteMs = 60'000;

  std::vector<std::int64_t> neighbor_counts;
  std::vector<std::int64_t> ack_pending;
  std::vector<std::int64_t> retry_totals;
  std::vector<std::int64_t> retry_critical;
  std::int64_t start_ms = 0;
  std::int64_t last_sample_ms = 0;
  std::array<std::uint64_t, 4> transport_ms{};  // by rollup transport
  std::uint64_t relay_ms = 0;
  SendCounts sends;
  std::uint32_t samples = 0;
  bool is_relay = false;
  std::uint8_t transport = kRollupNone;

  // The minute a sample time falls in (rounded towards minus infinity).
  static std::int64_t minute_of(std::int64_t ts_ms);
  // Credits the time since the previous sample to its link and relay role,
  // then records the sample.
  void apply(const Sample& sample);
};

enum class BucketEnd { Full, Early };

// None for a bucket with fewer than 2 samples and no sends.
std::optional<MetricsRollup> build_rollup(MetricsBucket bucket, BucketEnd end);

// Median of the values: the middle one, or the mean of the two middle ones
// with a half rounded away from zero. REQUIRES: not empty.
std::int64_t median_of(std::vector<std::int64_t> values);

}  // namespace velkor::telemetry
