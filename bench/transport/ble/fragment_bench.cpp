// Cutting a 4 KiB message into BLE frames and putting it back together, at
// the default frame size and at the largest one; and what one frame under
// the id of a 60 KB message received before costs the receiver.
#include <benchmark/benchmark.h>

#include <memory>

#include "core/message.h"
#include "platform/time/clock.h"
#include "transport/ble/ble_transport.h"
#include "transport/ble/fragment_frame.h"

namespace {

using velkor::Bytes;
using velkor::core::Message;
using velkor::transport::ble::BleTransport;

// Made now, as a message sent for the first time is: cut under its plain id.
Message message_of(std::size_t content, std::int64_t now_ms) {
  Message m;
  m.id.bytes.fill(0x42);
  m.timestamp = now_ms;
  m.sender = "alice";
  m.recipient = "peer";
  m.app_id = "app";
  m.content.assign(content, 'm');
  return m;
}

void BM_FragmentAndReassemble(benchmark::State& state) {
  auto clock = std::make_shared<velkor::platform::time::ManualClock>();
  BleTransport sender(clock);
  BleTransport receiver(clock);
  sender.set_peer_mtu("peer", static_cast<std::uint32_t>(state.range(0)));
  const Message message = message_of(4096, clock->now_unix_millis());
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

// A 60 KB message in 434 frames of 185 bytes, received and taken by the
// engine; then one frame under its id, again and again, as someone in range
// who never sent it hands them in: 47 bytes at index 0 (argument 0), or a
// genuine frame of it captured on the air (argument 1).
void BM_FrameUnderAReceivedId(benchmark::State& state) {
  auto clock = std::make_shared<velkor::platform::time::ManualClock>();
  BleTransport sender(clock);
  BleTransport receiver(clock);
  const Message message = message_of(60'000, clock->now_unix_millis());
  const std::vector<Bytes> frames = *sender.fragment_message("peer", message);
  for (const Bytes& frame : frames) (void)receiver.process_fragment(frame);
  receiver.settle_received(message.id, true);
  const Bytes injected = state.range(0) == 0
                             ? velkor::transport::ble::encode_fragment(message.id.to_string(), 0,
                                                                       static_cast<std::uint16_t>(frames.size()),
                                                                       Bytes{'x'})
                             : frames[frames.size() / 2];
  std::size_t handed_on = 0;
  for (auto _ : state) {
    auto result = receiver.process_fragment(injected);
    if (result && *result) ++handed_on;
  }
  state.counters["frames"] = static_cast<double>(frames.size());
  state.counters["handed_on"] = static_cast<double>(handed_on);
}
BENCHMARK(BM_FrameUnderAReceivedId)->Arg(0)->Arg(1);

}  // namespace
