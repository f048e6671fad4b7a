#include "platform/time/clock.h"

#include <chrono>

namespace velkor::platform::time {

std::int64_t Clock::now_unix_millis() const {
  const std::int64_t nanos = now_unix_nanos();
  // Floor, so that an instant before the epoch does not round up to it.
  std::int64_t millis = nanos / 1'000'000;
  if (nanos % 1'000'000 < 0) --millis;
  return millis;
}

std::uint64_t Clock::now_unix_millis_u64() const {
  const std::int64_t nanos = now_unix_nanos();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos) / 1'000'000;
}

std::uint64_t Clock::now_unix_secs() const {
  const std::int64_t nanos = now_unix_nanos();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos) / 1'000'000'000;
}

std::int64_t SystemClock::now_unix_nanos() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
}

Instant SystemClock::now_monotonic() const {
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  return Instant{static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_start).count())};
}

std::shared_ptr<Clock> system_clock() {
  // Leaked on purpose: code running during exit may still read the clock.
  static auto* const clock = new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace velkor::platform::time
