// The callback interfaces the host implements for events and for the four
// host-driven links, and the failure their proxies raise when the host
// reports an error. Implementations must accept calls from any thread and
// must not call back into the engine from inside a callback.
#pragma once

#include <stdexcept>
#include <string>

namespace velkor::ffi {

// Raised by a callback proxy when the host's implementation fails ("Callback
// interface failure: ...", "Callback interface method returned unexpected
// error"). It ends the engine call that invoked the callback, but unlike an
// internal failure it leaves the protocol lock healthy: the host broke its
// own call, not the engine's state.
class CallbackFailure : public std::runtime_error {
 public:
  explicit CallbackFailure(const std::string& text) : std::runtime_error(text) {}
};

class EventCallback {
 public:
  virtual ~EventCallback() = default;
  // One event as its compact JSON text, shared with the poll queue.
  virtual void on_event(const std::string& event_json) = 0;
};

class BleTransportCallback {
 public:
  virtual ~BleTransportCallback() = default;
  virtual void on_fragments_available() = 0;
};

class WifiDirectTransportCallback {
 public:
  virtual ~WifiDirectTransportCallback() = default;
  virtual void on_messages_available() = 0;
};

class ReticulumTransportCallback {
 public:
  virtual ~ReticulumTransportCallback() = default;
  virtual void on_messages_available() = 0;
};

class NostrTransportCallback {
 public:
  virtual ~NostrTransportCallback() = default;
  virtual void on_messages_available() = 0;
};

}  // namespace velkor::ffi
