// How an MLS failure reaches the engine's callers.
#pragma once

#include "mls/mls_error.h"
#include "protocol/protocol_error.h"

namespace velkor::engine {

// `mls` with the MLS error's display; a missing group keeps its id so the
// host boundary can report it as such.
protocol::ProtocolError protocol_error_from_mls(const mls::MlsError& error);

// Internal "MLS lock poisoned"; callers return it once their failed read
// guard is gone.
protocol::ProtocolError mls_lock_poisoned();

// EncryptionFailed "encryption operation failed": the MLS library's own
// error is not passed on.
protocol::ProtocolError encryption_operation_failed();

}  // namespace velkor::engine
