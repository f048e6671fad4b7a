// A clock that can stand still for a pass: while a hold taken on a thread is
// alive, that thread's readings repeat the first wall and the first
// monotonic reading taken under it, so a pass that asks the time at every
// step reads the source once for each. Other threads, and readings outside a
// hold, go to the source. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/time/clock.h"

namespace velkor::platform::time {

class HoldableClock final : public Clock {
 public:
  explicit HoldableClock(std::shared_ptr<const Clock> source) : source_(std::move(source)) {}
  std::int64_t now_unix_nanos() const override;
  Instant now_monotonic() const override;

 private:
  std::shared_ptr<const Clock> source_;
};

// Holds `clock` on this thread for the hold's lifetime when it is a
// HoldableClock and this thread holds no clock yet; else does nothing (an
// inner hold keeps the outer one's readings).
class ClockHold {
 public:
  explicit ClockHold(const Clock& clock);
  ~ClockHold();
  ClockHold(const ClockHold&) = delete;
  ClockHold& operator=(const ClockHold&) = delete;

 private:
  bool outermost_ = false;
};

}  // namespace velkor::platform::time
