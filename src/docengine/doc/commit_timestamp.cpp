/*
 * Chooses one candidate timestamp, then raises it to the latest known one. The clock is read only
 * when no explicit timestamp was given and recording is on.
 */
#include "docengine/doc/commit_timestamp.h"

#include <algorithm>
#include <limits>

#include "platform/base/arith.h"
#include "platform/time/clock.h"

namespace velkor::docengine {

namespace {

std::int64_t wall_clock_seconds(const platform::time::Clock& clock) {
  const std::uint64_t millis = clock.now_unix_millis_u64();
  // Adding 500 before the whole-number division rounds to the nearest second: 1499 ms gives 1,
  // 1500 ms gives 2. The add saturates so that a huge reading cannot wrap to a small one.
  const std::uint64_t rounded = saturating_add<std::uint64_t>(millis, 500) / 1000;
  return static_cast<std::int64_t>(std::min<std::uint64_t>(rounded, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

std::int64_t commit_timestamp(std::optional<std::int64_t> explicit_timestamp, bool record_timestamps,
                              const platform::time::Clock& clock, std::int64_t latest_timestamp) {
  std::int64_t timestamp = 0;
  if (explicit_timestamp.has_value()) {
    timestamp = *explicit_timestamp;
  } else if (record_timestamps) {
    timestamp = wall_clock_seconds(clock);
  }
  // The floor binds explicit timestamps too: 100 with a latest of 250 gives 250.
  return std::max(timestamp, latest_timestamp);
}

}  // namespace velkor::docengine
