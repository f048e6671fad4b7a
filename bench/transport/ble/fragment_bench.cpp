// Cutting a 4 KiB message into BLE frames and putting it back together, at
// the default frame size and at the largest one.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/message.h"
#include "platform/time/clock.h"
#include "transport/ble/ble_transport.h"

namespace {

using velkor::Bytes;
using velkor::core::Message;
using velkor::transport::ble::BleTransport;

// Made now, as a message sent for the first time is: cut under its plain id.
Message four_kib_message(std::int64_t now_ms) {
  Message m;
  m.id.bytes.fill(0x42);
  m.timestamp = now_ms;
  m.sender = "alice";
  m.recipient = "peer";
  m.app_id = "app";
  m.content.assign(4096, 'm');
  return m;
}

void BM_FragmentAndReassemble(benchmark::State& state) {
  auto clock = std::make_shared<velkor::platform::time::ManualClock>();
  BleTransport sender(clock);
  BleTransport receiver(clock);
  sender.set_peer_mtu("peer", static_cast<std::uint32_t>(state.range(0)));
  const Message message = four_kib_message(clock->now_unix_millis());
  std::size_t frame_count = 0;
  for (auto _ : state) {
    auto frames = sender.fragment_message("peer", message);
    frame_count = frames->size();
    std::optional<Message> out;
    for (const Bytes& frame : *frames) {
      auto result = receiver.process_fragment(frame);
      if (result && *result) out = std::move(**result);
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["frames"] = static_cast<double>(frame_count);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_FragmentAndReassemble)->Arg(185)->Arg(512);

}  // namespace
