/*
 * Adds and prints spans of seconds plus nanoseconds without wrapping.
 */
#include "protocol/config_duration.h"

#include <algorithm>

namespace velkor::protocol {

ConfigDuration ConfigDuration::saturating_add(ConfigDuration other) const {
  std::uint64_t secs_sum = 0;
  if (__builtin_add_overflow(secs, other.secs, &secs_sum)) return max();
  std::uint32_t nanos_sum = nanos + other.nanos;  // both below 1e9: no overflow of 32 bits
  if (nanos_sum >= 1'000'000'000U) {
    // Carries a second: 1.6 s plus 0.7 s has 1,300,000,000 ns, giving 2 s and 300,000,000 ns. The
    // carry alone can overflow when the seconds already sum to the maximum.
    nanos_sum -= 1'000'000'000U;
    if (__builtin_add_overflow(secs_sum, std::uint64_t{1}, &secs_sum)) return max();
  }
  return {secs_sum, nanos_sum};
}

std::string ConfigDuration::whole_millis_text() const {
  __extension__ using U128 = unsigned __int128;
  // Uses 128 bits, since seconds times 1000 can exceed 64.
  U128 millis = static_cast<U128>(secs) * 1000 + nanos / 1'000'000U;
  std::string digits;
  // Runs at least once so that zero prints as 0; digits come out lowest first.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(millis % 10)));
    millis /= 10;
  } while (millis != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace velkor::protocol
