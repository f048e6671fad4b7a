// The read side of the engine's MLS lock as group operations take it:
// only around one MLS call, released before anything is sent or raised.
#pragma once

#include <expected>
#include <memory>

#include "engine/mls/mls_handle.h"
#include "protocol/protocol_error.h"

namespace velkor::engine {

using MlsReadGuard = core::PoisonableRwLock<std::unique_ptr<mls::MlsManager>>::ReadGuard;

// Internal "MLS not initialized" without a manager, Internal "MLS lock
// poisoned" when a writer's fault poisoned it. The handle must outlive
// the guard.
std::expected<MlsReadGuard, protocol::ProtocolError> lock_mls_read(const MlsManagerHandle& handle);

}  // namespace velkor::engine
