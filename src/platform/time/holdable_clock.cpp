/*
 * Freezes a clock per thread by keeping the held clock's address and its readings in one
 * thread-local record, which ClockHold fills and clears and HoldableClock consults on each
 * reading.
 */
#include "platform/time/holdable_clock.h"

#include <optional>

namespace velkor::platform::time {
namespace {

// This thread's hold: the clock held and the readings taken under it.
struct HeldReadings {
  const HoldableClock* clock = nullptr;
  std::optional<std::int64_t> unix_nanos;
  std::optional<Instant> monotonic;
};

thread_local HeldReadings held;

}  // namespace

std::int64_t HoldableClock::now_unix_nanos() const {
  if (held.clock != this) return source_->now_unix_nanos();
  // Read on first use, not when the hold starts.
  if (!held.unix_nanos) held.unix_nanos = source_->now_unix_nanos();
  return *held.unix_nanos;
}

Instant HoldableClock::now_monotonic() const {
  if (held.clock != this) return source_->now_monotonic();
  if (!held.monotonic) held.monotonic = source_->now_monotonic();
  return *held.monotonic;
}

ClockHold::ClockHold(const Clock& clock) {
  const auto* holdable = dynamic_cast<const HoldableClock*>(&clock);
  // Only a hold that gets past here clears the record, so an inner one that ends early leaves the
  // outer one's readings standing.
  if (holdable == nullptr || held.clock != nullptr) return;
  held = HeldReadings{.clock = holdable, .unix_nanos = std::nullopt, .monotonic = std::nullopt};
  outermost_ = true;
}

ClockHold::~ClockHold() {
  // This clears the record of the destroying thread, so a hold must end on the thread that made
  // it.
  if (outermost_) held = HeldReadings{};
}

}  // namespace velkor::platform::time
