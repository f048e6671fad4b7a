/*
 * Computes the waiting times around Welcome delivery. The retry delay grows by a configured
 * multiplier, is capped and then jittered by a hash of its inputs; the other three schedules share
 * one capped doubling helper and have no jitter.
 */
#include "protocol/session/welcome_backoff.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "platform/base/arith.h"
#include "platform/crypto/hash.h"

namespace velkor::protocol {

namespace {

// base^n in single precision by repeated squaring, so the bits match on
// every platform.
float single_precision_power(float base, std::uint32_t n) {
  // For n = 5 the result takes base, skips base^2 and then takes base^4, giving base^5.
  float result = 1.0F;
  while (n != 0) {
    if ((n & 1U) != 0) result *= base;
    n /= 2;
    // The last squaring would go unused, so it is skipped.
    if (n != 0) base *= base;
  }
  return result;
}

// A factor in [0.8, 1.2) from the SipHash-1-3 (zero key) of
// peer ‖ 0xFF ‖ attempt (u32 LE) ‖ now in ms (i64 LE).
double retry_jitter_factor(std::string_view peer_id, std::uint32_t attempt, std::int64_t now_unix_ms) {
  std::vector<std::uint8_t> input(peer_id.begin(), peer_id.end());
  // The byte 0xFF never occurs in UTF-8 text, so it marks where the peer id ends and the attempt
  // begins.
  input.push_back(0xFF);
  for (int shift = 0; shift < 32; shift += 8) input.push_back(static_cast<std::uint8_t>(attempt >> shift));
  const auto now_bits = static_cast<std::uint64_t>(now_unix_ms);
  for (int shift = 0; shift < 64; shift += 8) input.push_back(static_cast<std::uint8_t>(now_bits >> shift));
  const std::uint64_t h = platform::crypto::siphash13(std::array<std::uint8_t, 16>{}, input);
  // A remainder of 0 gives 0.8, 5000 gives 1.0 and 9999 gives 1.19996.
  return 1.0 + 0.2 * (2.0 * static_cast<double>(h % 10'000) / 10'000.0 - 1.0);
}

std::uint32_t doubling_delay_secs(std::uint32_t first, std::uint32_t step, std::uint32_t max_step,
                                  std::uint32_t cap) {
  // The step is clamped before the shift, which keeps a large count from shifting by 32 or more.
  // With 15, 6 and 600, step 9 gives 15 << 6 = 960, capped to 600.
  return std::min(first << std::min(step, max_step), cap);
}

}  // namespace

std::uint64_t welcome_retry_delay_ms(const RetryConfig& retry, std::string_view peer_id, std::uint32_t attempt,
                                     std::int64_t now_unix_ms) {
  std::uint64_t base = retry.initial_delay_ms;
  // Attempts 0 and 1 both wait the initial delay, which also keeps attempt - 1 from wrapping.
  if (attempt > 1) {
    const double power = single_precision_power(retry.backoff_multiplier, attempt - 1);
    base = saturating_cast<std::uint64_t>(power * static_cast<double>(retry.initial_delay_ms));
  }
  // The cap comes before the jitter, so the final delay may exceed max_delay_ms by almost a fifth:
  // a capped 60000 can become 71998.
  const std::uint64_t capped = std::min(base, retry.max_delay_ms);
  const double jittered = std::round(static_cast<double>(capped) * retry_jitter_factor(peer_id, attempt, now_unix_ms));
  return static_cast<std::uint64_t>(std::max<std::int64_t>(saturating_cast<std::int64_t>(jittered), 1));
}

std::uint32_t park_delay_secs(std::uint32_t step) { return doubling_delay_secs(15, step, 6, 600); }

std::uint32_t key_package_repush_interval_secs(std::uint32_t repushes) {
  return doubling_delay_secs(30, repushes, 5, 600);
}

std::uint32_t presence_resend_window_secs(std::uint32_t count) { return doubling_delay_secs(40, count, 8, 600); }

}  // namespace velkor::protocol
