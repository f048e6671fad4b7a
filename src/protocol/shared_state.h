// SharedState: the part of the engine's state that callbacks handed to other
// components reach without the protocol lock (event listeners, the telemetry
// hook, the run state), and the mutex that guards it. The mutex emulates
// poisoning: the strict form reports it, the recovering form logs and goes
// on. Thread-safe through SharedStateLock; never re-entrant, so listeners
// must not call back into the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <vector>

#include "core/message.h"
#include "core/sync.h"
#include "protocol/protocol_error.h"
#include "protocol/protocol_event.h"
#include "protocol/telemetry_dispatch.h"

namespace velkor::protocol {

enum class LifecycleState : std::uint8_t { Stopped = 0, Running = 1, Paused = 2 };

// Sees each event; a listener that keeps it takes its own copy (by taking
// the event by value), so one holding a whole received file is copied only
// for the listeners that want it.
using EventListener = std::function<void(const ProtocolEvent&)>;

struct SharedState {
  std::vector<EventListener> listeners;  // registration order
  std::shared_ptr<const TelemetryDispatch> telemetry;
  LifecycleState run_state = LifecycleState::Stopped;
  // Received messages completed after their frame's own receive call (the
  // replay of messages that waited for a session); the receive core hands
  // them out first, oldest first. Unbounded: each entry was a frame a link
  // already bounded.
  std::deque<core::Message> inbound_ready;

  // REQUIRES: the shared-state lock is held. Gives every listener its own
  // copy, then the telemetry sink its cleaned copy. A listener or sink that
  // throws is logged and skipped; nothing leaves this call.
  void deliver_event(ProtocolEvent event);
};

// One per engine, shared through std::shared_ptr with the callbacks the
// engine hands out.
class SharedStateLock {
 public:
  using Guard = core::PoisonableMutex<SharedState>::WriteGuard;

  // Strict form: a poisoned mutex is released at once and reported as
  // ProtocolError::Internal "Shared state mutex poisoned".
  std::expected<Guard, ProtocolError> lock();

  // Recovering form: a poisoned mutex is taken over with a warning naming
  // the caller's location.
  Guard lock_or_recover(const std::source_location& location = std::source_location::current());

  // Appends a listener; when the lock is poisoned the listener is dropped
  // with an error log line.
  void add_listener(EventListener listener);

  // Delivers under the lock. With the lock poisoned the event is dropped;
  // the first such drop of this engine is logged as a warning.
  void emit_event(ProtocolEvent event);

 private:
  core::PoisonableMutex<SharedState> state_;
  std::atomic<bool> drop_reported_{false};
};

}  // namespace velkor::protocol
