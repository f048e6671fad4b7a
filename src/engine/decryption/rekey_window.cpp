/*
 * Decides whether a re-key may go ahead at the given time and, if so, moves the peer's window
 * forward. Both kinds pass one common gate; forced ones must also pass a second gate whose wait
 * grows with each one admitted.
 */
#include "engine/decryption/rekey_window.h"

#include <algorithm>

#include "platform/base/arith.h"

namespace velkor::engine {

namespace {

constexpr std::int64_t kRequestedRekeyWaitMs = 30'000;
constexpr std::int64_t kForcedWaitCapMs = 240'000;
// Enough doublings of 30 s to reach the cap.
constexpr std::uint32_t kForcedDoublings = 3;
// This long after its wait ended, a forced re-key no longer counts.
constexpr std::int64_t kForcedLapseMs = 3'600'000;

}  // namespace

bool admit_requested_rekey(RekeyWindow& window, std::int64_t now_ms) {
  if (now_ms < window.open_at_ms) return false;
  window.open_at_ms = saturating_add(now_ms, kRequestedRekeyWaitMs);
  return true;
}

bool admit_forced_rekey(RekeyWindow& window, std::int64_t now_ms) {
  if (now_ms < window.open_at_ms || now_ms < window.forced_open_at_ms) return false;
  if (saturating_sub(now_ms, window.forced_open_at_ms) >= kForcedLapseMs) window.forced_in_a_row = 0;
  // Earlier forced re-keys of 0, 1, 2 and 3 give 30, 60, 120 and 240 s. Capping the shift keeps it
  // in range however long the run grows.
  const std::int64_t wait = std::min(kRequestedRekeyWaitMs << std::min(window.forced_in_a_row, kForcedDoublings),
                                     kForcedWaitCapMs);
  // The common gate closes for 30 s only, so a host's request can pass while the longer forced
  // wait still runs.
  window.open_at_ms = saturating_add(now_ms, kRequestedRekeyWaitMs);
  window.forced_open_at_ms = saturating_add(now_ms, wait);
  window.forced_in_a_row = saturating_add(window.forced_in_a_row, std::uint32_t{1});
  return true;
}

}  // namespace velkor::engine
