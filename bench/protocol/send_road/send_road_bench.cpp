// The direct send road of a 200-byte text to a Wi-Fi Direct neighbour
// (one frame, no fragmentation) with one event listener attached. The
// acknowledgements are settled outside the timed region every 256 sends,
// so the outbox and the acknowledgement register stay small.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "engine/velkor.h"
#include "transport/transport_manager.h"
#include "protocol/drop_link.h"
#include "protocol/engine_bench_config.h"

namespace velkor::engine {
namespace {

void BM_SendMessageCoreWifiDirect(benchmark::State& state) {
  EngineConfig config = engine_bench_config("alice-device-7f3a");
  config.protocol.enable_wifi_direct = true;
  auto made = Velkor::create(config, std::make_shared<platform::time::SystemClock>());
  if (!made) {
    state.SkipWithError(made.error().display().c_str());
    return;
  }
  Velkor& engine = **made;
  std::uint64_t seen_events = 0;
  engine.on_event([&seen_events](ProtocolEvent) { ++seen_events; });
  // One Wi-Fi Direct neighbour whose link drops every frame.
  auto link = std::make_shared<DropLink>(protocol::TransportType::WifiDirect,
                                         std::vector<transport::ConnectedPeer>{{"bob", -55}});
  engine.transport_manager().register_transport(protocol::TransportType::WifiDirect, link);
  if (!engine.start()) {
    state.SkipWithError("start failed");
    return;
  }
  const std::string text(200, 'x');
  std::vector<platform::codec::Uuid> unsettled;
  unsettled.reserve(256);
  for (auto _ : state) {
    auto id = engine.send_message_core("bob", text, {});
    if (!id) {
      state.SkipWithError(id.error().display().c_str());
      break;
    }
    unsettled.push_back(*id);
    if (unsettled.size() == 256) {
      state.PauseTiming();
      for (const platform::codec::Uuid& settled : unsettled) engine.settle_message(settled);
      unsettled.clear();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  benchmark::DoNotOptimize(seen_events);
}
BENCHMARK(BM_SendMessageCoreWifiDirect);

}  // namespace
}  // namespace velkor::engine
