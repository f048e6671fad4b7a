// The engine's per-peer bookkeeping of the inbound road: who proved they
// can take encrypted traffic, who is held to the freshness-bound control
// signature, and who was already warned about refused plaintext. Guarded
// by the engine's protocol lock.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "sealed/security_warning.h"

namespace velkor::engine {

inline constexpr std::size_t kEncryptionCapablePeersCap = 8192;
inline constexpr std::size_t kPlaintextRejectedWarnedCap = 1000;

struct InboundState {
  sealed::BoundedPeerSet encryption_capable{kEncryptionCapablePeersCap};
  // The control-freshness ratchet: peers that sent a verified version-2 frame.
  sealed::BoundedPeerSet control_freshness{kEncryptionCapablePeersCap};
  sealed::BoundedPeerSet plaintext_rejected_warned{kPlaintextRejectedWarnedCap};
  // While engaged, the senders a frame proved (decrypted in the sender's
  // session, or a verified control signature): a link whose frames name
  // their sender unsigned reports only these as neighbours.
  std::optional<std::set<std::string, std::less<>>> authenticated_senders;
};

}  // namespace velkor::engine
