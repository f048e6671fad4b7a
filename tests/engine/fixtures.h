// Shared pieces of the engine tests: a valid configuration, an engine on a
// manual clock, and a listener that records event names.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/clock.h"
#include "engine/velkor.h"

namespace velkor::engine::testing {

inline EngineConfig valid_config() {
  EngineConfig config;
  config.protocol.app_id = "chat";
  config.protocol.user_id = "alice";
  config.protocol.enable_ble = true;
  config.protocol.initial_ttl = 8;
  config.protocol.encryption.pending_queue.max_pending_per_peer = 10;
  config.protocol.encryption.pending_queue.max_pending_global = 100;
  config.protocol.encryption.pending_queue.pending_ttl_ms = 60'000;
  config.protocol.group.max_group_members = 50;
  return config;
}

// How many recorded events carry `name`.
inline std::size_t count_events(const std::vector<ProtocolEvent>& events, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(), [&](const ProtocolEvent& e) { return e.name() == name; }));
}

// The first recorded event of kind T, or nullptr.
template <typename T>
const T* first_event(const std::vector<ProtocolEvent>& events) {
  for (const ProtocolEvent& e : events) {
    if (const T* data = e.get_if<T>()) return data;
  }
  return nullptr;
}

struct EngineFixture {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  std::unique_ptr<Velkor> engine;
  std::shared_ptr<std::vector<ProtocolEvent>> events = std::make_shared<std::vector<ProtocolEvent>>();

  explicit EngineFixture(EngineConfig config = valid_config()) {
    auto made = Velkor::create(std::move(config), clock);
    if (made) engine = std::move(*made);
    if (engine) engine->on_event([events = events](ProtocolEvent event) { events->push_back(std::move(event)); });
  }
};

}  // namespace velkor::engine::testing
