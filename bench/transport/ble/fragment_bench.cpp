// Cutting a 4 KiB message into BLE frames and putting it back together, at
// the default frame size and at the largest one; and what one frame under
// the id of a 60 KB or 200 KB message received before costs the receiver.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/message.h"
#include "core/sender_hash.h"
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

// A message received and taken by the engine (60 KB in 434 frames of 185
// bytes, or 200 KB in 430 frames of 512), and a resend of it that lost its
// last frame; then one frame under its id again and again, as someone in
// range who never sent it hands them in: 51 bytes of other bytes at each
// index in turn (kind 0), or a genuine frame of it captured on the air
// (kind 1); with `decoy` 1, a frame of another count under its id came
// first.
void BM_FrameUnderAReceivedId(benchmark::State& state) {
  const bool large = state.range(0) == 200;
  const bool decoy = state.range(1) == 1;
  const bool captured = state.range(2) == 1;
  auto clock = std::make_shared<velkor::platform::time::ManualClock>();
  BleTransport sender(clock);
  BleTransport receiver(clock);
  if (large) sender.set_peer_mtu("peer", 512);
  const Message message = message_of(large ? 200'000 : 60'000, clock->now_unix_millis());
  const std::vector<Bytes> frames = *sender.fragment_message("peer", message);
  for (const Bytes& frame : frames) (void)receiver.process_fragment(frame);
  receiver.settle_received(message.id, velkor::core::SenderHash::of(message.sender), true);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) (void)receiver.process_fragment(frames[i]);
  const std::string id = message.id.to_string();
  const auto count = static_cast<std::uint16_t>(frames.size());
  if (decoy) (void)receiver.process_fragment(velkor::transport::ble::encode_fragment(id, 0, count + 1, Bytes(5, 'd')));
  std::vector<Bytes> injected;
  if (captured) {
    injected.push_back(frames[frames.size() / 2]);
  } else {
    for (std::uint16_t index = 0; index < count; ++index) {
      injected.push_back(velkor::transport::ble::encode_fragment(id, index, count, Bytes(5, 'x')));
    }
  }
  std::size_t handed_on = 0;
  std::size_t next = 0;
  for (auto _ : state) {
    auto result = receiver.process_fragment(injected[next]);
    if (result && *result) ++handed_on;
    if (++next == injected.size()) next = 0;
  }
  state.counters["frames"] = static_cast<double>(frames.size());
  state.counters["frame_bytes"] = static_cast<double>(injected.front().size());
  state.counters["handed_on"] = static_cast<double>(handed_on);
}
BENCHMARK(BM_FrameUnderAReceivedId)
    ->ArgsProduct({{60, 200}, {0, 1}, {0, 1}})
    ->ArgNames({"kept_kb", "decoy", "captured"});

// Completed messages kept under `sends` id texts of one message's id (each
// a captured copy handed in again under another send's mark, which the
// engine takes as a duplicate); then one frame of other bytes under that
// message's plain id text again and again.
void BM_FrameUnderAnIdOfManySends(benchmark::State& state) {
  const auto sends = static_cast<std::size_t>(state.range(0));
  auto clock = std::make_shared<velkor::platform::time::ManualClock>();
  BleTransport sender(clock);
  BleTransport receiver(clock);
  const Message message = message_of(300, clock->now_unix_millis());
  const std::vector<Bytes> frames = *sender.fragment_message("peer", message);
  const std::string id = message.id.to_string();
  for (std::size_t send = 0; send < sends; ++send) {
    char mark[24];
    std::snprintf(mark, sizeof mark, "~%08zx", send);
    for (const Bytes& frame : frames) {
      const auto view = *velkor::transport::ble::parse_fragment(frame);
      (void)receiver.process_fragment(
          velkor::transport::ble::encode_fragment(id + mark, view.index, view.count, view.payload));
    }
    receiver.settle_received(message.id, velkor::core::SenderHash::of(message.sender), true);
  }
  const Bytes injected = velkor::transport::ble::encode_fragment(
      id, 0, static_cast<std::uint16_t>(frames.size()), Bytes(5, 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(receiver.process_fragment(injected));
  state.counters["kept"] = static_cast<double>(receiver.kept_completed_count());
}
BENCHMARK(BM_FrameUnderAnIdOfManySends)->Arg(1)->Arg(1000)->ArgNames({"sends"});

}  // namespace
