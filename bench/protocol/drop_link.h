// An Internet link for benchmarks that takes every frame and drops it, so
// a send costs the engine's work alone.
#pragma once

#include <benchmark/benchmark.h>

#include <optional>
#include <vector>

#include "transport/transport.h"

namespace velkor::engine {

class DropLink final : public transport::Transport {
 public:
  protocol::TransportType transport_type() const override { return protocol::TransportType::Internet; }
  transport::TransportStatus status() const override { return transport::TransportStatus::Available; }
  transport::TransportMetrics metrics() const override { return {}; }
  transport::TransportResult<void> send(const core::Message& message) override {
    benchmark::DoNotOptimize(message.content.data());
    return {};
  }
  std::vector<transport::ConnectedPeer> connected_peers() const override { return {}; }
  transport::TransportResult<std::optional<core::Message>> receive() override { return std::nullopt; }
  transport::TransportResult<void> stop() override { return {}; }
  void set_status(transport::TransportStatus) override {}
};

}  // namespace velkor::engine
