// The spacing of republishing after failed directory publications, shared
// by the key-package slots and the username claim: no delay after the
// first failure of a streak, then 60, 120, 240, 480, 960 and 1800 s; a
// streak is forgotten after more than 1800 s without failure. Pure.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/base/arith.h"
#include "platform/time/clock.h"

namespace velkor::engine {

inline constexpr std::uint64_t kBackoffStreakResetSecs = 1800;
inline constexpr std::uint64_t kBackoffMaxDelaySecs = 1800;
// Directory passes run at most once per this many seconds.
inline constexpr std::uint64_t kDirectoryPassIntervalSecs = 60;

struct PublicationBackoff {
  platform::time::Instant last_failure;
  platform::time::Instant next_attempt;
  std::uint32_t failures = 0;
};

// The delay after the n-th failure of a streak, in seconds.
constexpr std::uint64_t publication_retry_delay_secs(std::uint32_t failures) {
  if (failures <= 1) return 0;
  const std::uint32_t doublings = std::min<std::uint32_t>(failures - 2, 16);
  return std::min<std::uint64_t>(std::uint64_t{60} << doublings, kBackoffMaxDelaySecs);
}

// One more failure at `now`; `entry` is fresh ({now, now, 0}) when the
// publication had none.
inline void record_publication_failure(PublicationBackoff& entry, platform::time::Instant now) {
  if (now.nanos_since(entry.last_failure) > kBackoffStreakResetSecs * 1'000'000'000) {
    entry.failures = 1;
  } else {
    entry.failures = saturating_add(entry.failures, std::uint32_t{1});
  }
  entry.last_failure = now;
  entry.next_attempt = platform::time::Instant{now.nanos + publication_retry_delay_secs(entry.failures) * 1'000'000'000};
}

// Whether a pass last run at `last` may run again at `now`.
inline bool directory_pass_due(const std::optional<platform::time::Instant>& last, platform::time::Instant now) {
  return !last || now.nanos_since(*last) / 1'000'000'000 >= kDirectoryPassIntervalSecs;
}

}  // namespace velkor::engine
