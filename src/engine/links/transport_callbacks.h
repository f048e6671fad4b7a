// The callables through which the transport layer raises protocol events:
// each holds only a reference to the engine's shared state and delivers
// under its lock, taken in the recovering form so a poisoned lock still
// delivers (after a warning). Thread-safe; must not be called by a thread
// that already holds the shared-state lock.
#pragma once

#include <memory>

#include "engine/vocabulary.h"
#include "protocol/shared_state.h"
#include "transport/ble/ble_transport.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

// Delivers every event the transport manager raises, whatever the run state.
transport::EventEmitter transport_event_callback(std::shared_ptr<SharedStateLock> shared);

// Turns the BLE link's report of an evicted fragment assembly into
// "protocol.fragment.assembly_evicted" with the reason "capacity".
transport::ble::EvictionCallback assembly_evicted_callback(std::shared_ptr<SharedStateLock> shared);

}  // namespace velkor::engine
