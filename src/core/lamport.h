// Lamport-clock arithmetic: merging a received value into the local clock
// and bounding values from storage. Pure functions; the clock cell belongs
// to the caller, which serialises access to it.
#pragma once

#include <cstdint>

namespace velkor::core {

inline constexpr std::uint64_t kLamportPeerBound = 9223372036854775807ULL;  // largest signed 64-bit value

// A received value counts at most as kLamportPeerBound; the clock becomes
// max(clock, received) + 1, staying put at the largest unsigned value.
// Returns the new clock value.
std::uint64_t lamport_observe(std::uint64_t& clock, std::uint64_t received);

// `value` bounded to the signed 64-bit range.
constexpr std::uint64_t clamp_to_i64_max(std::uint64_t value) {
  return value < kLamportPeerBound ? value : kLamportPeerBound;
}

}  // namespace velkor::core
