/*
 * Fills the bucket by elapsed time and resizes it; taking tokens is left to the callers.
 */
#include "reliability/relay_budget.h"

#include <algorithm>

namespace velkor::reliability {

namespace {

// NaN counts as 0 as well.
float non_negative(float value) { return value > 0.0F ? value : 0.0F; }

}  // namespace

RelayBudget RelayBudget::from_config(const protocol::MeshRelayConfig& mesh, platform::time::Instant now) {
  const float burst = non_negative(mesh.burst);
  return RelayBudget{
      .tokens = burst, .capacity = burst, .refill_rate = non_negative(mesh.rate_per_sec), .refilled_at = now};
}

void RelayBudget::refill(platform::time::Instant now) {
  const std::uint64_t elapsed = now.nanos_since(refilled_at);
  // refilled_at stays put here, so no stretch of time is credited twice.
  if (elapsed == 0) return;
  const float seconds =
      static_cast<float>(elapsed / 1'000'000'000) + static_cast<float>(elapsed % 1'000'000'000) / 1'000'000'000.0F;
  // After 1.5 seconds at rate 2, 3 tokens are added. Time spent at capacity is not saved up.
  tokens = std::min(tokens + seconds * refill_rate, capacity);
  refilled_at = now;
}

void RelayBudget::rescale(float scale, const protocol::MeshRelayConfig& mesh) {
  capacity = non_negative(scale * mesh.burst);
  refill_rate = non_negative(scale * mesh.rate_per_sec);
  // With burst 10 and 8 tokens, scale 0.5 leaves 5; going back to scale 1 keeps those 5.
  tokens = std::min(tokens, capacity);
}

}  // namespace velkor::reliability
