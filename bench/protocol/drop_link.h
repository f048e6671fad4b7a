// A link for benchmarks that takes every frame and drops it, so a send
// costs the engine's work alone. An Internet link with no neighbours unless
// told otherwise.
#pragma once

#include <benchmark/benchmark.h>

#include <optional>
#include <utility>
#include <vector>

#include "transport/transport.h"

namespace velkor::engine {

class DropLink final : public transport::Transport {
 public:
  DropLink() = default;
  DropLink(protocol::TransportType type, std::vector<transport::ConnectedPeer> neighbours)
      : type_(type), neighbours_(std::move(neighbours)) {}

  protocol::TransportType transport_type() const override { return type_; }
  transport::TransportStatus status() const override { return transport::TransportStatus::Available; }
  transport::TransportMetrics metrics() const override { return {}; }
  transport::TransportResult<void> send(const core::Message& message) override {
    benchmark::DoNotOptimize(message.content.data());
    return {};
  }
  std::vector<transport::ConnectedPeer> connected_peers() const override { return neighbours_; }
  transport::TransportResult<std::optional<core::Message>> receive() override { return std::nullopt; }
  transport::TransportResult<void> stop() override { return {}; }
  void set_status(transport::TransportStatus) override {}

 private:
  protocol::TransportType type_ = protocol::TransportType::Internet;
  std::vector<transport::ConnectedPeer> neighbours_;
};

}  // namespace velkor::engine
