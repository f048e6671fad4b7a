// When a peer's one-to-one session may be re-keyed again. A re-key the host
// asks for closes the window for 30 s. One that frames of the peer force
// (a desync, or the advert of a re-key the peer has not acted on) closes it
// for 30 s, doubling with each further forced one up to 4 minutes: sealed
// frames are not signed, so nothing tells one the peer sealed from one
// anyone in range forged in its name, and a genuine repair waits behind
// forged ones at most that long, well inside a text's retry life. The wait
// is back at 30 s once an hour has passed, after the last one ended, with
// none forced. Pure.
#pragma once

#include <cstdint>

namespace velkor::engine {

struct RekeyWindow {
  // No re-key of either kind before this (Unix milliseconds).
  std::int64_t open_at_ms = 0;
  // No forced re-key before this.
  std::int64_t forced_open_at_ms = 0;
  // Forced re-keys so far, each within an hour of the end of the wait
  // before it.
  std::uint32_t forced_in_a_row = 0;
};

// Admits a re-key the host asked for and closes the window for 30 s, or
// refuses it (the window is unchanged).
bool admit_requested_rekey(RekeyWindow& window, std::int64_t now_ms);

// Admits a forced re-key and closes the window for the grown wait, or
// refuses it (the window is unchanged).
bool admit_forced_rekey(RekeyWindow& window, std::int64_t now_ms);

}  // namespace velkor::engine
