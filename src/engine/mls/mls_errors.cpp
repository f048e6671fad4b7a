/*
 * Turns MLS failures into the engine's ProtocolError: a missing group gets its own error built
 * from the bare text, while the other kinds share one that carries the display string.
 */
#include "engine/mls/mls_errors.h"

namespace velkor::engine {

protocol::ProtocolError protocol_error_from_mls(const mls::MlsError& error) {
  if (error.kind == mls::MlsError::Kind::GroupNotFound) {
    return protocol::ProtocolError::mls_group_not_found(error.text);
  }
  return protocol::ProtocolError::mls(error.display());
}

protocol::ProtocolError mls_lock_poisoned() { return protocol::ProtocolError::internal("MLS lock poisoned"); }

protocol::ProtocolError encryption_operation_failed() {
  return protocol::ProtocolError::encryption_failed("encryption operation failed");
}

}  // namespace velkor::engine
