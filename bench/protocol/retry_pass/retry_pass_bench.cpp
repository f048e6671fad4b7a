// The tick's retry pass: one idle tick of a busy engine (500 outbox
// messages awaiting their acknowledgement and 500 queued retries not yet
// due, on a clock that does not move, so every duty finds nothing to do),
// and one tick that resends a due sealed retry.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "delivery/outbox.h"
#include "engine/bench_session.h"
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

// One tick with one due retry of a sealed 200-byte message to a peer with a
// confirmed session: the resend is sealed afresh from the plaintext its
// outbox entry keeps (one encryption) and handed to the link. Queueing the
// retry is inside the timed region; the clock does not move.
void BM_TickWithADueSealedRetry(benchmark::State& state) {
  auto clock = std::make_shared<platform::time::ManualClock>();
  EngineConfig config = engine_bench_config("alice");
  config.protocol.enable_internet = true;
  config.protocol.retry.budget_enabled = false;
  EngineConfig bob_config = engine_bench_config("bob");
  bob_config.protocol.enable_internet = true;
  auto alice = mls_bench_engine(std::move(config), clock);
  auto bob = mls_bench_engine(std::move(bob_config), clock);
  if (const std::string failed = confirm_session(alice, bob); !failed.empty()) {
    state.SkipWithError(failed.c_str());
    return;
  }
  alice->on_event([](ProtocolEvent) {});
  alice->transport_manager().register_transport(protocol::TransportType::Internet, std::make_shared<DropLink>());
  if (!alice->start()) {
    state.SkipWithError("start failed");
    return;
  }
  auto id = alice->send_message_core(bob->local_user_id(), std::string(200, 'x'), {});
  if (!id) {
    state.SkipWithError(id.error().display().c_str());
    return;
  }
  const delivery::OutboxEntry* entry = alice->outbox().find(*id);
  if (entry == nullptr || !entry->resend) {
    state.SkipWithError("no sealed outbox entry");
    return;
  }
  const core::Message first = entry->message;
  for (auto _ : state) {
    (void)alice->retry_queue().enqueue(first, 1, 0);
    auto ticked = alice->process();
    benchmark::DoNotOptimize(ticked);
  }
  if (alice->retry_queue().size() != 0 || alice->outbox().find(*id)->message.content == first.content) {
    state.SkipWithError("the retry was not resealed and sent");
  }
}
BENCHMARK(BM_TickWithADueSealedRetry)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velkor::engine
