/*
 * Guards the shared state with a mutex that can be poisoned and passes events to listeners under
 * it. Adding a listener and emitting an event both use the strict lock, so poisoning makes them
 * give up rather than work on suspect state.
 */
#include "protocol/shared_state.h"

#include "platform/log/log.h"

namespace velkor::protocol {

namespace log = platform::log;

std::expected<SharedStateLock::Guard, ProtocolError> SharedStateLock::lock() {
  auto guard = state_.lock();
  if (!guard) return std::unexpected(ProtocolError::internal("Shared state mutex poisoned"));
  return std::move(*guard);
}

SharedStateLock::Guard SharedStateLock::lock_or_recover(const std::source_location& location) {
  return core::lock_or_recover(state_, location);
}

void SharedStateLock::add_listener(EventListener listener) {
  auto guard = lock();
  if (!guard) {
    log::error("velkor::protocol", "Failed to lock shared state in on_event");
    return;
  }
  (*guard)->listeners.push_back(std::move(listener));
}

void SharedStateLock::emit_event(ProtocolEvent event) {
  auto guard = lock();
  if (!guard) {
    // Every later event is lost the same way; one warning says so without
    // flooding the log.
    if (!drop_reported_.exchange(true, std::memory_order_acq_rel)) {
      // The exchange returns the earlier value, so even when several threads drop events at once,
      // just one sees false and logs.
      log::warn("velkor::protocol", "Shared state mutex poisoned; protocol events are being dropped",
                {{"event", std::string(event.name())}});
    }
    return;
  }
  (*guard)->deliver_event(std::move(event));
}

}  // namespace velkor::protocol
