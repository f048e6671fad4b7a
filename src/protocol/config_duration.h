// ConfigDuration: a span of whole seconds plus nanoseconds, as the mesh
// relay settings hold it, with saturating addition and its whole-millisecond
// text. Value type.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace velkor::protocol {

struct ConfigDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1 000 000 000

  // value ÷ 1000 seconds and (value mod 1000) milliseconds.
  static constexpr ConfigDuration from_millis(std::uint64_t millis) {
    return {millis / 1000, static_cast<std::uint32_t>(millis % 1000) * 1'000'000U};
  }
  static constexpr ConfigDuration max() { return {UINT64_MAX, 999'999'999U}; }

  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

  // A sum past the largest duration stays at the largest duration.
  ConfigDuration saturating_add(ConfigDuration other) const;

  // seconds × 1000 + nanoseconds ÷ 1 000 000 in decimal, never overflowing
  // (the largest duration has 23 digits of milliseconds).
  std::string whole_millis_text() const;

  friend constexpr auto operator<=>(const ConfigDuration&, const ConfigDuration&) = default;
};

}  // namespace velkor::protocol
