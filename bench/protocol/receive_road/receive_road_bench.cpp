// The receive road for 200-byte plaintext frames from a Wi-Fi Direct
// neighbour: the link's decode on arrival, the receive core from
// receive_next to the received event (acknowledgement frame included), and
// the settlement of one acknowledgement. Frames are prepared and the link's
// outbound queue emptied outside the timed region, 256 at a time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/message.h"
#include "engine/velkor.h"
#include "transport/ingress.h"
#include "transport/transport_manager.h"
#include "transport/wifi_direct/wifi_direct_transport.h"
#include "protocol/engine_bench_config.h"

namespace velkor::engine {
namespace {

// Times the steps of receiving and acknowledging separately, mostly on a started engine whose
// Wi-Fi Direct link the benchmark feeds and drains by hand. Frames enter through the link's
// on_data_received_from and leave through the engine's receive_message_core, while what the engine
// sends gathers in the link until get_next_message takes it. The engine benchmarks therefore work
// in batches: with the timer stopped they empty the link and prepare any input, then time one
// engine call per iteration. The decode and id benchmarks need neither engine nor batches.
constexpr std::size_t kBatch = 256;

EngineConfig bench_config(std::string user_id) {
  EngineConfig config = engine_bench_config(std::move(user_id));
  config.protocol.enable_wifi_direct = true;
  return config;
}

// The event handler keeps a pointer to this object, so it must not be moved or copied once start()
// has run. The settlement benchmark uses it as the sending side.
struct Receiver {
  std::unique_ptr<Velkor> engine;
  std::shared_ptr<transport::wifi_direct::WifiDirectTransport> wifi;
  std::uint64_t received_events = 0;

  // The handler and the link are in place before the engine starts, and the link is marked
  // available last. On false the members may be only partly set, so callers stop there.
  bool start(std::shared_ptr<const platform::time::Clock> clock) {
    auto made = Velkor::create(bench_config("alice-device-7f3a"), clock);
    if (!made) return false;
    engine = std::move(*made);
    engine->on_event([this](ProtocolEvent event) {
      if (event.name() == "protocol.message.received") ++received_events;
    });
    // Shared with the engine, so the benchmark can put frames in and take sent ones out at the
    // link itself.
    wifi = std::make_shared<transport::wifi_direct::WifiDirectTransport>(clock);
    wifi->add_peer("bob-device-91c2");
    engine->transport_manager().register_transport(protocol::TransportType::WifiDirect, wifi);
    if (!engine->start()) return false;
    wifi->set_status(transport::TransportStatus::Available);
    return true;
  }
};

// Sender and recipient match the peer and the user id set in Receiver::start, so the engine finds
// the frame addressed to itself.
Bytes encoded_text_frame() {
  core::Message m = core::Message::build(
      core::Message::builder("bob-device-91c2", "alice-device-7f3a", "velkor.chat").content(std::string(200, 'x')));
  m.lamport_clock = 7;
  return *transport::serialize_for_transport(m);
}

// The same frame under a fresh id each time, so none is a duplicate.
std::vector<Bytes> fresh_frames(std::size_t count) {
  std::vector<Bytes> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) frames.push_back(encoded_text_frame());
  return frames;
}

void BM_WifiDirectIngressDecode(benchmark::State& state) {
  auto clock = std::make_shared<platform::time::SystemClock>();
  transport::wifi_direct::WifiDirectTransport wifi(clock);
  // One frame serves for all iterations, since no engine is there to see its id repeat.
  const Bytes frame = encoded_text_frame();
  for (auto _ : state) {
    (void)wifi.on_data_received_from(frame, "bob-device-91c2");
    // Taken out in the same iteration, so decoded messages do not pile up in the link.
    auto message = wifi.receive();
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WifiDirectIngressDecode);

void BM_ReceiveCoreWifiDirect(benchmark::State& state) {
  auto clock = std::make_shared<platform::time::SystemClock>();
  Receiver receiver;
  if (!receiver.start(clock)) {
    state.SkipWithError("engine did not start");
    return;
  }
  // Frames still waiting in the link. Zero makes the first iteration fill it, and the 257th fills
  // it again.
  std::size_t queued = 0;
  for (auto _ : state) {
    if (queued == 0) {
      state.PauseTiming();
      // Removes the acknowledgements sent for the previous batch; an error and an empty result
      // both end the loop.
      while (auto ack = receiver.wifi->get_next_message()) {
        if (!*ack) break;
      }
      for (const Bytes& frame : fresh_frames(kBatch)) (void)receiver.wifi->on_data_received_from(frame, "bob-device-91c2");
      queued = kBatch;
      state.ResumeTiming();
    }
    auto message = receiver.engine->receive_message_core();
    benchmark::DoNotOptimize(message);
    // Counts down whatever the call returned, so it relies on one call using up one frame.
    --queued;
  }
  state.SetItemsProcessed(state.iterations());
  // Equals the iteration count when every timed call delivered a message; a lower figure means
  // some calls measured something else.
  state.counters["received_events"] = static_cast<double>(receiver.received_events);
}
BENCHMARK(BM_ReceiveCoreWifiDirect);

// The acknowledgement share of the receive core: the frame built (with its
// random id) and handed to the Wi-Fi Direct link.
void BM_BuildAckMessageWifiDirect(benchmark::State& state) {
  auto clock = std::make_shared<platform::time::SystemClock>();
  Receiver receiver;
  if (!receiver.start(clock)) {
    state.SkipWithError("engine did not start");
    return;
  }
  const core::Message received = core::Message::build(
      core::Message::builder("bob-device-91c2", "alice-device-7f3a", "velkor.chat").content(std::string(200, 'x')));
  std::size_t sent = 0;
  for (auto _ : state) {
    // True at 0, 256, 512 and so on, so at most 256 of the acknowledgements built here wait in the
    // link.
    if (sent++ % kBatch == 0) {
      state.PauseTiming();
      while (auto ack = receiver.wifi->get_next_message()) {
        if (!*ack) break;
      }
      state.ResumeTiming();
    }
    (void)receiver.engine->build_ack_message(received, protocol::TransportType::WifiDirect);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildAckMessageWifiDirect);

// The cost of one random id alone, to set against the acknowledgement benchmark, whose frames each
// need one.
void BM_UuidV4System(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::codec::Uuid::v4());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UuidV4System);

void BM_SettleAcknowledgement(benchmark::State& state) {
  auto clock = std::make_shared<platform::time::SystemClock>();
  Receiver sender;
  if (!sender.start(clock)) {
    state.SkipWithError("engine did not start");
    return;
  }
  std::vector<core::Message> acks;
  std::size_t next = 0;
  for (auto _ : state) {
    // Both are 0 at first, so the first iteration prepares a batch, as does each one after the
    // last acknowledgement is used.
    if (next == acks.size()) {
      state.PauseTiming();
      acks.clear();
      next = 0;
      // The previous batch's sent messages still lie in the link and would otherwise build up.
      while (auto frame = sender.wifi->get_next_message()) {
        if (!*frame) break;
      }
      for (std::size_t i = 0; i < kBatch; ++i) {
        // Really sent, so that each acknowledgement has a message of its own waiting to be
        // settled.
        auto id = sender.engine->send_message_core("bob-device-91c2", std::string(200, 'x'), {});
        if (!id) {
          state.SkipWithError(id.error().display().c_str());
          return;
        }
        auto builder = core::Message::builder("bob-device-91c2", "alice-device-7f3a", "velkor.chat");
        // The acknowledgement asks for none in return, and ack_for ties it to the message just
        // sent.
        builder.requires_ack(false)
            .set_metadata("ack_for", id->to_string())
            .set_metadata("ack_hop_count", "0")
            .set_metadata("ack_transport", "wifiDirect");
        acks.push_back(core::Message::build(std::move(builder)));
      }
      state.ResumeTiming();
    }
    // Handed straight to the settlement, without the link or the receive core, and each used only
    // once.
    sender.engine->settle_acknowledgement(acks[next++]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettleAcknowledgement);

}  // namespace
}  // namespace velkor::engine
