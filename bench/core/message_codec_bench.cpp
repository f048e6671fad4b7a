// Wire v1 and JSON encoding and decoding of a typical text message
// (200 bytes of content), messages per second on one core.
#include <benchmark/benchmark.h>

#include "core/message_json.h"
#include "core/wire_v1.h"

namespace velkor::core {
namespace {

// All four benchmarks take their message from here, so the wire and JSON figures describe the same
// ids, text and clock value.
Message typical_text_message() {
  Message m = Message::build(
      Message::builder("alice-device-7f3a", "bob-phone-0c91", "velkor.chat")
          .content(std::string("Running late, the train is stuck outside the station again. Save me a seat "
                               "near the window if you can; I will bring the notes from yesterday's meeting "
                               "and the charger you lent me last week. See you at 7!"))
          .lamport_clock(48213));
  return m;
}

void BM_WireV1Encode(benchmark::State& state) {
  const Message m = typical_text_message();
  // The message is built before the loop, so only encoding is timed. DoNotOptimize keeps the
  // compiler from dropping a call whose result nobody reads.
  for (auto _ : state) benchmark::DoNotOptimize(encode_wire_v1(m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WireV1Encode);

void BM_WireV1Decode(benchmark::State& state) {
  // value() unwraps the encoder's result once, untimed; every pass then decodes this same frame.
  const Bytes frame = encode_wire_v1(typical_text_message()).value();
  for (auto _ : state) benchmark::DoNotOptimize(decode_wire_v1(frame));
  state.SetItemsProcessed(state.iterations());
  // Bytes are counted from the encoded frame, not from the message text. The cast keeps the
  // product signed, as size() is unsigned.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(BM_WireV1Decode);

void BM_JsonEncode(benchmark::State& state) {
  const Message m = typical_text_message();
  for (auto _ : state) benchmark::DoNotOptimize(message_to_json(m));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonEncode);

void BM_JsonDecode(benchmark::State& state) {
  // The encoder's own output is the input here, so the byte rate counts JSON bytes.
  const Bytes text = message_to_json(typical_text_message()).value();
  for (auto _ : state) benchmark::DoNotOptimize(message_from_bytes(text));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_JsonDecode);

}  // namespace
}  // namespace velkor::core
