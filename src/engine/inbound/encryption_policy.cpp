// The inbound encryption policy: whether plaintext from a sender may be
// accepted, and the once-per-peer warning when it may not.
#include "engine/inbound/inbound_state.h"
#include "engine/velkor.h"

namespace velkor::engine {

bool Velkor::inbound_plaintext_allowed(std::string_view sender) {
  if (config_.encryption.require_encryption) return false;
  if (!config_.encryption.enabled || !mls_initialized()) return true;
  if (inbound_->encryption_capable.contains(sender)) return false;
  // A session, or a session state that cannot be read, means the peer
  // should be sending sealed frames.
  const std::expected<bool, ProtocolError> session = mls_has_session(sender);
  return session.has_value() && !*session;
}

void Velkor::warn_plaintext_receive_rejected(std::string_view peer_id, std::string_view detail) {
  if (!inbound_->plaintext_rejected_warned.insert(peer_id)) return;
  sealed::emit_security_warning(security_warning_sink(), peer_id, protocol::SecurityWarningCode::PlaintextReceiveRejected,
                                detail);
}

}  // namespace velkor::engine
