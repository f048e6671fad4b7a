// The relay road's hot paths on one engine: admitting 200-byte frames for
// someone else from ten neighbours, one forwarding tick over a full queue
// of due frames to three Wi-Fi Direct neighbours, and a tick whose queued
// frames are all still held back.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/velkor.h"
#include "reliability/mesh_relay.h"
#include "transport/transport.h"
#include "transport/transport_manager.h"
#include "protocol/engine_bench_config.h"

namespace velkor::engine {
namespace {

constexpr std::size_t kQueueCapacity = 256;

// A mesh link that lists its neighbours, drops what it is asked to send
// and, while armed, hands out copies of one frame with fresh ids, each as
// if one of the neighbours in turn had handed it over.
class BenchLink final : public transport::Transport {
 public:
  BenchLink(protocol::TransportType kind, std::vector<std::string> neighbors) : kind_(kind) {
    for (std::string& peer : neighbors) peers_.push_back({.peer_id = std::move(peer), .rssi = -55});
  }
  protocol::TransportType transport_type() const override { return kind_; }
  transport::TransportStatus status() const override { return transport::TransportStatus::Available; }
  transport::TransportMetrics metrics() const override { return {}; }
  transport::TransportResult<void> send(const core::Message& message) override {
    benchmark::DoNotOptimize(message.content.data());
    return {};
  }
  transport::TransportResult<void> send_to_peer(std::string_view, const core::Message& message) override {
    benchmark::DoNotOptimize(message.content.data());
    return {};
  }
  std::vector<transport::ConnectedPeer> connected_peers() const override { return peers_; }
  std::size_t connected_peer_count() const override { return peers_.size(); }
  transport::TransportResult<std::optional<core::Message>> receive() override {
    if (remaining_ == 0) return std::nullopt;
    --remaining_;
    core::Message frame = frame_;
    ++serial_;
    for (int i = 0; i < 8; ++i) frame.id.bytes[8 + i] = static_cast<std::uint8_t>(serial_ >> (8 * i));
    frame.transport_peer_id = peers_[serial_ % peers_.size()].peer_id;
    return frame;
  }
  transport::TransportResult<void> stop() override { return {}; }
  void set_status(transport::TransportStatus) override {}

  void arm(core::Message frame, std::size_t count) {
    frame_ = std::move(frame);
    remaining_ = count;
  }

 private:
  protocol::TransportType kind_;
  std::vector<transport::ConnectedPeer> peers_;
  core::Message frame_;
  std::size_t remaining_ = 0;
  std::uint64_t serial_ = 0;
};

// Rates and bursts high enough that no bucket refuses: the paths measured
// are the ones that queue and send.
std::unique_ptr<Velkor> relay_engine(std::shared_ptr<platform::time::ManualClock> clock) {
  EngineConfig config = engine_bench_config("relay-device-7f3a");
  config.protocol.enable_ble = true;
  config.protocol.enable_wifi_direct = true;
  config.protocol.mesh_relay.queue_capacity = kQueueCapacity;
  config.protocol.mesh_relay.peer_burst = 1e9F;
  config.protocol.mesh_relay.peer_rate_per_sec = 1e9F;
  config.protocol.mesh_relay.burst = 1e9F;
  config.protocol.mesh_relay.rate_per_sec = 1e9F;
  auto made = Velkor::create(config, std::move(clock));
  if (!made) return nullptr;
  (*made)->on_event([](ProtocolEvent) {});
  return std::move(*made);
}

core::Message bench_frame() {
  core::Message frame;
  frame.id = platform::codec::Uuid::v4();
  frame.sender = "sender-device-19c2";
  frame.recipient = "recipient-device-44d0";
  frame.app_id = "velkor.chat";
  frame.content = std::string(200, 'r');
  frame.ttl = 6;
  return frame;
}

struct AdmissionSetup {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  std::unique_ptr<Velkor> engine = relay_engine(clock);
  std::shared_ptr<BenchLink> link;

  bool init() {
    std::vector<std::string> peers;
    for (int i = 0; i < 10; ++i) peers.push_back("neighbor-" + std::to_string(i));
    link = std::make_shared<BenchLink>(protocol::TransportType::Ble, peers);
    if (!engine) return false;
    engine->transport_manager().register_transport(protocol::TransportType::Ble, link);
    return engine->start().has_value();
  }
};

// Admission alone: 256 frames (copies made outside the timed region) handed
// to it one by one, then the queue emptied as a tick that sent them would.
void BM_RelayAdmission(benchmark::State& state) {
  AdmissionSetup setup;
  if (!setup.init()) return state.SkipWithError("set-up failed");
  const core::Message frame = bench_frame();
  reliability::MeshRelayState& relay = setup.engine->mesh_relay();
  std::vector<core::Message> batch;
  // Each frame's key as the receive core makes it, once a frame.
  std::vector<reliability::SeenKey> keys;
  for (auto _ : state) {
    state.PauseTiming();
    relay.forward_queue.clear();
    batch.clear();
    keys.clear();
    setup.link->arm(frame, kQueueCapacity);
    for (std::size_t i = 0; i < kQueueCapacity; ++i) {
      batch.push_back(std::move(**setup.link->receive()));
      keys.push_back(reliability::SeenKey::of(batch.back()));
    }
    state.ResumeTiming();
    for (std::size_t i = 0; i < batch.size(); ++i) setup.engine->admit_for_relay(std::move(batch[i]), keys[i]);
  }
  if (relay.forward_queue.size() != kQueueCapacity) state.SkipWithError("a frame was not queued");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueueCapacity));
}
BENCHMARK(BM_RelayAdmission);

// The same frames through the receive core, from the link's pull on.
void BM_ReceiveCoreRelayedFrame(benchmark::State& state) {
  AdmissionSetup setup;
  if (!setup.init()) return state.SkipWithError("set-up failed");
  const core::Message frame = bench_frame();
  reliability::MeshRelayState& relay = setup.engine->mesh_relay();
  for (auto _ : state) {
    setup.link->arm(frame, kQueueCapacity);
    benchmark::DoNotOptimize(setup.engine->receive_message_core());
    if (relay.forward_queue.size() != kQueueCapacity) return state.SkipWithError("a frame was not queued");
    relay.forward_queue.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueueCapacity));
}
BENCHMARK(BM_ReceiveCoreRelayedFrame);

struct ForwardingSetup {
  std::shared_ptr<platform::time::ManualClock> clock = std::make_shared<platform::time::ManualClock>();
  std::unique_ptr<Velkor> engine = relay_engine(clock);
  std::vector<reliability::QueuedRelayFrame> frames;

  // `hold_ms` after now the frames fall due.
  bool init(std::uint64_t hold_ms) {
    if (!engine) return false;
    engine->transport_manager().register_transport(
        protocol::TransportType::WifiDirect,
        std::make_shared<BenchLink>(protocol::TransportType::WifiDirect,
                                    std::vector<std::string>{"wifi-peer-a", "wifi-peer-b", "wifi-peer-c"}));
    if (!engine->start()) return false;
    const platform::time::Instant due{clock->now_monotonic().nanos + hold_ms * 1'000'000};
    for (std::size_t i = 0; i < kQueueCapacity; ++i) {
      frames.push_back({.message = bench_frame(),
                        .holders = {},
                        .arrival_peer = "neighbor-0",
                        .custody_class = std::nullopt,
                        .redelivery_neighbor = std::nullopt,
                        .due_at = due});
    }
    return true;
  }
  void fill() {
    reliability::MeshRelayState& relay = engine->mesh_relay();
    relay.forward_queue.assign(frames.begin(), frames.end());
  }
};

void BM_ForwardingTickFullQueueDue(benchmark::State& state) {
  ForwardingSetup setup;
  if (!setup.init(0)) return state.SkipWithError("set-up failed");
  for (auto _ : state) {
    state.PauseTiming();
    setup.fill();
    state.ResumeTiming();
    setup.engine->forward_queued_frames(setup.clock->now_monotonic());
  }
  if (setup.engine->mesh_relay().counters.send_attempts != state.iterations() * kQueueCapacity * 3) {
    state.SkipWithError("not every frame went to three neighbours");
  }
}
BENCHMARK(BM_ForwardingTickFullQueueDue)->Unit(benchmark::kMicrosecond);

void BM_ForwardingTickNothingDue(benchmark::State& state) {
  ForwardingSetup setup;
  if (!setup.init(1'000)) return state.SkipWithError("set-up failed");
  setup.fill();
  for (auto _ : state) setup.engine->forward_queued_frames(setup.clock->now_monotonic());
  if (setup.engine->mesh_relay().forward_queue.size() != kQueueCapacity) state.SkipWithError("queue changed");
}
BENCHMARK(BM_ForwardingTickNothingDue);

}  // namespace
}  // namespace velkor::engine
