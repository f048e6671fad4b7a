// Telemetry's number rules: halves round away from zero, unsigned counts
// saturate into the signed range. Pure functions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

namespace velkor::telemetry {

// (a + b) / 2 without overflow, a half rounded away from zero.
constexpr std::int64_t mean_of_two(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / 2 + b / 2;
  const std::int64_t r = a % 2 + b % 2;  // -2 .. 2
  if (r == 2) return q + 1;
  if (r == -2) return q - 1;
  if (r == 1) return q >= 0 ? q + 1 : q;
  if (r == -1) return q <= 0 ? q - 1 : q;
  return q;
}

// Milliseconds as whole seconds, a half rounded away from zero.
constexpr std::int64_t rounded_seconds(std::int64_t ms) {
  const std::int64_t q = ms / 1000;
  const std::int64_t r = ms % 1000;
  if (r >= 500) return q + 1;
  if (r <= -500) return q - 1;
  return q;
}

// An unsigned count in the signed 64-bit range.
constexpr std::int64_t saturated_signed(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace velkor::telemetry
