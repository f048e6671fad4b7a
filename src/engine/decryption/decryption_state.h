// The decryption road's own bookkeeping: when each peer may be re-keyed
// again, whether parked messages are being replayed, and how far each
// peer's decryption may have got in what this side sealed for it. Guarded
// by the engine's protocol lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "engine/decryption/rekey_window.h"
#include "platform/base/bytes.h"

namespace velkor::engine {

// The newest ratchet generation of a sealed frame a link took for a peer,
// in the session epoch the tag names: the peer cannot have opened a newer one.
struct ReleasedGeneration {
  Bytes epoch_tag;
  std::uint32_t generation = 0;
};

struct DecryptionState {
  // Peer -> when it may be re-keyed again.
  std::map<std::string, RekeyWindow, std::less<>> rekey_windows;
  // Set while the drain replays parked messages: one that still cannot be
  // decrypted is dropped, not parked again.
  bool replaying_parked = false;
  // Peer -> what it may have opened of what this side sealed for it.
  std::map<std::string, ReleasedGeneration, std::less<>> released;
  // Peers whose last session message could not open for a reason a
  // drifted session explains (it came too late for the out-of-order
  // window, or was sealed under a session this side does not hold), with
  // none of theirs opened since.
  std::set<std::string, std::less<>> drifted_since_open;
};

}  // namespace velkor::engine
