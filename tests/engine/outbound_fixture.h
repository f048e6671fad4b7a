// An engine with fake links registered, started, for the send road tests.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "fake_link.h"
#include "fixtures.h"
#include "platform/log/log.h"
#include "transport/transport_manager.h"

namespace velkor::engine::testing {

// Links are added between construction and start(), so a test can also put messages in place
// before the engine runs.
struct OutboundFixture : EngineFixture {
  explicit OutboundFixture(EngineConfig config = valid_config()) : EngineFixture(std::move(config)) {}

  std::shared_ptr<FakeLink> add_link(protocol::TransportType kind, std::vector<std::string> peers = {},
                                     std::vector<std::optional<std::int16_t>> rssi = {}) {
    auto link = std::make_shared<FakeLink>(kind);
    for (std::size_t i = 0; i < peers.size(); ++i) {
      // `rssi` may be shorter than `peers`: with three peers and one reading, the last two get no
      // signal strength.
      link->peers.push_back({peers[i], i < rssi.size() ? rssi[i] : std::nullopt});
    }
    engine->transport_manager().register_transport(kind, link);
    return link;
  }

  // Dropping the events raised by starting lets count() begin at zero. A failed assertion leaves
  // only this function, not the calling test.
  void start() {
    ASSERT_TRUE(engine->start().has_value());
    events->clear();
  }

  std::size_t count(std::string_view name) const { return count_events(*events, name); }

  template <typename T>
  const T* first() const {
    // The pointer leads into the recorded events, so it must not be used after they are cleared.
    return first_event<T>(*events);
  }
};

// Matches the whole message text, not a part of it.
inline std::size_t count_logs(const platform::log::CaptureSink& sink, std::string_view message) {
  const auto records = sink.records();
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(),
                                                [&](const platform::log::Record& r) { return r.message == message; }));
}

}  // namespace velkor::engine::testing
