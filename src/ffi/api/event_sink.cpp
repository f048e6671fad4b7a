#include "ffi/api/event_sink.h"

#include "ffi/api/field_lock.h"
#include "ffi/api/host_callbacks.h"

namespace velkor::ffi {

namespace {
constexpr std::string_view kCallbackField = "event_callback";
constexpr std::string_view kQueueField = "event_queue";
}  // namespace

EventSink::EventSink() : slots_(std::make_shared<Slots>()) {}

protocol::EventListener EventSink::listener() const {
  return [slots = slots_](const protocol::ProtocolEvent& event) { deliver_to(*slots, event); };
}

void EventSink::deliver(const protocol::ProtocolEvent& event) const { deliver_to(*slots_, event); }

void EventSink::deliver_to(Slots& slots, const protocol::ProtocolEvent& event) {
  std::string json = event.to_json();
  std::shared_ptr<EventCallback> callback;
  {
    auto slot = read_or_recover(slots.event_callback, kCallbackField);
    callback = *slot;
  }
  const auto enqueue = [&slots, &json] {
    auto queue = lock_or_recover(slots.event_queue, kQueueField);
    queue->push_back(std::move(json));
    if (queue->size() > kEventQueueCapacity) queue->pop_front();
  };
  if (callback != nullptr) {
    try {
      callback->on_event(json);
    } catch (...) {
      // The host still gets the event from poll_event; the failure goes on
      // to the engine, which reports it.
      enqueue();
      throw;
    }
  }
  enqueue();
}

void EventSink::set_callback(std::shared_ptr<EventCallback> callback) {
  std::shared_ptr<EventCallback> previous;
  {
    auto slot = write_or_recover(slots_->event_callback, kCallbackField);
    previous = std::exchange(*slot, std::move(callback));
  }
  // The old callback is released outside the lock: releasing a host handle
  // calls into the host.
}

std::optional<std::string> EventSink::poll() {
  auto queue = lock_or_recover(slots_->event_queue, kQueueField);
  if (queue->empty()) return std::nullopt;
  std::string front = std::move(queue->front());
  queue->pop_front();
  return front;
}

std::size_t EventSink::queued() const {
  auto queue = lock_or_recover(slots_->event_queue, kQueueField);
  return queue->size();
}

}  // namespace velkor::ffi
