// One idle tick of a busy engine: 500 outbox messages awaiting their
// acknowledgement and 500 queued retries not yet due, on a clock that does
// not move, so every duty of the tick finds nothing to do.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "engine/velkor.h"
#include "reliability/ack_manager.h"
#include "reliability/retry_queue.h"
#include "transport/transport.h"
#include "transport/transport_manager.h"
#include "protocol/drop_link.h"
#include "protocol/engine_bench_config.h"

namespace velkor::engine {
namespace {

void BM_IdleTickWithBusyOutboxAndRetryQueue(benchmark::State& state) {
  EngineConfig config = engine_bench_config("alice-device-7f3a");
  config.protocol.enable_internet = true;
  auto clock = std::make_shared<platform::time::ManualClock>();
  auto made = Velkor::create(config, clock);
  if (!made) {
    state.SkipWithError(made.error().display().c_str());
    return;
  }
  Velkor& engine = **made;
  engine.on_event([](ProtocolEvent) {});
  engine.transport_manager().register_transport(protocol::TransportType::Internet, std::make_shared<DropLink>());
  if (!engine.start()) {
    state.SkipWithError("start failed");
    return;
  }
  for (int i = 0; i < 500; ++i) {
    if (!engine.send_internal_message("bob-" + std::to_string(i % 50), "__PRESENCE__{}", std::nullopt)) {
      state.SkipWithError("send failed");
      return;
    }
    auto queued = engine.build_control_message("carol-" + std::to_string(i % 50), "later", std::nullopt, std::nullopt,
                                               std::nullopt);
    if (!queued || !engine.retry_queue().enqueue(*queued, 1, 3'600'000)) {
      state.SkipWithError("enqueue failed");
      return;
    }
  }
  if (engine.outbox().size() != 500 || engine.ack_manager().size() != 500 || engine.retry_queue().size() != 500) {
    state.SkipWithError("unexpected set-up");
    return;
  }
  for (auto _ : state) {
    auto ticked = engine.process();
    benchmark::DoNotOptimize(ticked);
  }
}
BENCHMARK(BM_IdleTickWithBusyOutboxAndRetryQueue);

}  // namespace
}  // namespace velkor::engine
