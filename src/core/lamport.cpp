/*
 * Raises the caller's clock in place until it saturates; 5 meeting a received 9 becomes 10, not 6.
 */
#include "core/lamport.h"

#include <algorithm>

#include "platform/base/arith.h"

namespace velkor::core {

std::uint64_t lamport_observe(std::uint64_t& clock, std::uint64_t received) {
  std::uint64_t merged = std::max(clock, clamp_to_i64_max(received));
  clock = saturating_add(merged, std::uint64_t{1});
  return clock;
}

}  // namespace velkor::core
