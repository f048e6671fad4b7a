// The decryption road's own bookkeeping: when each peer may be re-keyed
// again, and whether parked messages are being replayed. Guarded by the
// engine's protocol lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace velkor::engine {

struct DecryptionState {
  // Peer -> Unix milliseconds before which no re-key is admitted.
  std::map<std::string, std::int64_t, std::less<>> rekey_windows;
  // Set while the drain replays parked messages: one that still cannot be
  // decrypted is dropped, not parked again.
  bool replaying_parked = false;
};

}  // namespace velkor::engine
