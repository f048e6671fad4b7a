// The engine-wide clock: wall-clock Unix time and a monotonic instant.
// Injected everywhere so tests step time by hand. Implementations are
// thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace velkor::platform::time {

inline constexpr std::int64_t kNanosPerMilli = 1'000'000;

// Nanoseconds on a monotonic timeline with an arbitrary origin.
struct Instant {
  std::uint64_t nanos = 0;
  auto operator<=>(const Instant&) const = default;
  // Saturates at 0 when `earlier` is later.
  std::uint64_t nanos_since(Instant earlier) const { return nanos > earlier.nanos ? nanos - earlier.nanos : 0; }
  std::uint64_t millis_since(Instant earlier) const { return nanos_since(earlier) / 1'000'000; }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_unix_nanos() const = 0;
  virtual Instant now_monotonic() const = 0;
  std::int64_t now_unix_millis() const;
  std::uint64_t now_unix_millis_u64() const;  // 0 before the epoch
  std::uint64_t now_unix_secs() const;
};

class SystemClock final : public Clock {
 public:
  std::int64_t now_unix_nanos() const override;
  Instant now_monotonic() const override;
};

// A process-wide system clock (never destroyed).
std::shared_ptr<Clock> system_clock();

// Time moves only when a test says so; wall and monotonic advance together.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t unix_nanos = 1'700'000'000'000'000'000, std::uint64_t monotonic_nanos = 1'000'000'000)
      : wall_(unix_nanos), mono_(monotonic_nanos) {}
  std::int64_t now_unix_nanos() const override { return wall_.load(); }
  Instant now_monotonic() const override { return Instant{mono_.load()}; }
  void advance_nanos(std::uint64_t nanos) { wall_ += static_cast<std::int64_t>(nanos); mono_ += nanos; }
  void advance_millis(std::uint64_t millis) { advance_nanos(millis * 1'000'000); }
  void advance_secs(std::uint64_t secs) { advance_nanos(secs * 1'000'000'000); }
  void set_unix_millis(std::int64_t millis) { wall_ = millis * 1'000'000; }
  void set_unix_nanos(std::int64_t nanos) { wall_ = nanos; }

 private:
  std::atomic<std::int64_t> wall_;
  std::atomic<std::uint64_t> mono_;
};

}  // namespace velkor::platform::time
