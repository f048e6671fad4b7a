// How an MLS failure reaches the engine's callers.
#pragma once

#include "mls/mls_error.h"
#include "protocol/protocol_error.h"

namespace velkor::engine {

// `mls` with the MLS error's display; a missing group keeps its id so the
// host boundary can report it as such.
protocol::ProtocolError protocol_error_from_mls(const mls::MlsError& error);

}  // namespace velkor::engine
