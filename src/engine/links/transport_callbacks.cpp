/*
 * Builds two lambdas that each own a share of the state, so it outlives neither callable's last
 * use. The lock is taken anew per call and held until deliver_event returns.
 */
#include "engine/links/transport_callbacks.h"

namespace velkor::engine {

transport::EventEmitter transport_event_callback(std::shared_ptr<SharedStateLock> shared) {
  return [shared = std::move(shared)](ProtocolEvent event) {
    auto state = shared->lock_or_recover();
    state->deliver_event(std::move(event));
  };
}

transport::ble::EvictionCallback assembly_evicted_callback(std::shared_ptr<SharedStateLock> shared) {
  return [shared = std::move(shared)](const transport::ble::AssemblyEviction& eviction) {
    auto state = shared->lock_or_recover();
    state->deliver_event(ProtocolEvent::FragmentAssemblyEvicted{
        .message_id = eviction.message_id, .completion_percent = eviction.completion_percent, .reason = "capacity"});
  };
}

}  // namespace velkor::engine
