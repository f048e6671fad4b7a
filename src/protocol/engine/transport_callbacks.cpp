/*
 * Builds callbacks that pass transport happenings to the shared state as events; each holds a
 * shared_ptr, so the lock object lives as long as the callback does.
 */
#include "protocol/engine/transport_callbacks.h"

namespace velkor::protocol {

transport::EventEmitter transport_event_callback(std::shared_ptr<SharedStateLock> shared) {
  return [shared = std::move(shared)](ProtocolEvent event) {
    // The lock is taken per call, not when the callback is built.
    auto state = shared->lock_or_recover();
    state->deliver_event(std::move(event));
  };
}

std::function<void(std::string, std::uint8_t)> assembly_evicted_callback(std::shared_ptr<SharedStateLock> shared) {
  return [shared = std::move(shared)](std::string message_id, std::uint8_t completion_percent) {
    auto state = shared->lock_or_recover();
    state->deliver_event(ProtocolEvent::FragmentAssemblyEvicted{
        .message_id = std::move(message_id), .completion_percent = completion_percent, .reason = "capacity"});
  };
}

}  // namespace velkor::protocol
