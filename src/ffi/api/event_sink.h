// The host side of event delivery: the listener the engine calls for every
// event, the host's event callback and the bounded queue that poll_event
// drains. The callback slot and the queue are shared between the host-API
// object and the listener; both are locked internally, and the host's
// callback runs with neither lock held.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "core/sync.h"
#include "protocol/shared_state.h"

namespace velkor::ffi {

class EventCallback;

inline constexpr std::size_t kEventQueueCapacity = 1000;

class EventSink {
 public:
  EventSink();

  // The listener for the engine: holds a reference to the callback slot and
  // the queue, nothing else.
  protocol::EventListener listener() const;

  // JSON once, then the registered callback (outside every lock of this
  // class), then the queue, dropping the oldest entry past the capacity. A
  // failing callback unwinds out of here once the event is queued.
  void deliver(const protocol::ProtocolEvent& event) const;

  // Replaces the registered callback; there is no way to remove one.
  void set_callback(std::shared_ptr<EventCallback> callback);

  // The oldest queued event text, removed; none when the queue is empty.
  std::optional<std::string> poll();

  std::size_t queued() const;

 private:
  struct Slots {
    core::PoisonableRwLock<std::shared_ptr<EventCallback>> event_callback;
    core::PoisonableMutex<std::deque<std::string>> event_queue;
  };
  static void deliver_to(Slots& slots, const protocol::ProtocolEvent& event);

  std::shared_ptr<Slots> slots_;
};

}  // namespace velkor::ffi
