// The per-event cost of the host path (JSON text), of a delivery to two
// listeners plus a pseudonymised telemetry copy, and of validate_config.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>

#include "protocol/config_validation.h"
#include "protocol/shared_state.h"

namespace velkor::protocol {
namespace {

using E = ProtocolEvent;

// The fields are fixed values, so each benchmark and each run works on the same event and their
// times can be compared.
ProtocolEvent typical_received_message() {
  E::MessageReceived m;
  m.message_id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  m.sender = "alice-device-7f3a";
  m.recipient = "bob-phone-0c91";
  m.content = std::string(200, 'x');
  m.hop_count = 2;
  m.transport = "ble";
  m.timestamp = 1'700'000'000'000;
  m.lamport_clock = 48213;
  m.content_type = "text";
  m.encrypted = true;
  m.app_id = "velkor.chat";
  return m;
}

void BM_EventToJson(benchmark::State& state) {
  const ProtocolEvent event = typical_received_message();
  for (auto _ : state) benchmark::DoNotOptimize(event.to_json());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventToJson);

void BM_EventDiagnosticText(benchmark::State& state) {
  const ProtocolEvent event = typical_received_message();
  // Same event as in BM_EventToJson, so the two results set the costs of the two text forms side
  // by side.
  for (auto _ : state) benchmark::DoNotOptimize(event.diagnostic_text());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EventDiagnosticText);

class CountingSink final : public TelemetrySink {
 public:
  // Reads the event and keeps nothing, so the sink adds hardly any cost to the dispatch and no
  // memory builds up over the iterations.
  void record(TelemetryRecord record) override { benchmark::DoNotOptimize(record.event()); }
  bool filter(const ProtocolEvent&) override { return false; }
};

// Two listeners that write the JSON text, as the host listener does, and a
// pseudonymising telemetry sink.
void BM_EmitToTwoListenersAndTelemetry(benchmark::State& state) {
  SharedStateLock lock;
  // Each listener takes the event by value and formats it for itself, so one emit includes two
  // separate to_json calls.
  for (int i = 0; i < 2; ++i) lock.add_listener([](ProtocolEvent event) { benchmark::DoNotOptimize(event.to_json()); });
  auto enabled = std::make_shared<std::atomic<bool>>(true);
  // What lock() returns is a temporary that lasts until the end of this statement, so it is gone
  // before the first emit. The sink is put in place once, outside the timed loop.
  lock.lock().value()->telemetry = std::make_shared<TelemetryDispatch>(
      TelemetryDispatch{std::make_shared<CountingSink>(), enabled, PseudonymSettings{true, {}}, {}});
  const ProtocolEvent event = typical_received_message();
  for (auto _ : state) lock.emit_event(event);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmitToTwoListenersAndTelemetry);

void BM_ValidateConfig(benchmark::State& state) {
  ProtocolConfig config;
  config.app_id = "velkor.chat";
  config.user_id = "alice-device-7f3a";
  config.enable_ble = true;
  config.initial_ttl = 8;
  // The braces fill the members by position, so this line depends on the order in which the struct
  // declares them. Members after the third keep their defaults.
  config.encryption.pending_queue = {100, 1000, 60'000};
  config.group.max_group_members = 100;
  config.custody.enabled = true;
  for (auto _ : state) benchmark::DoNotOptimize(validate_config(config));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateConfig);

}  // namespace
}  // namespace velkor::protocol
