// Messages as links deliver them: wire v1 frames (lead byte 0xF5) and the
// JSON form, through the link entry point and each decoder directly. What
// decodes must encode again and decode to the same message.
#include "core/message.h"
#include "core/message_json.h"
#include "core/wire_v1.h"
#include "fuzz_support.h"

using namespace velkor;
using namespace velkor::core;

namespace {

Message without_key_material(Message m) {
  if (m.media_metadata) m.media_metadata = m.media_metadata->without_key_material();
  return m;
}

void check_wire_round_trip(const Message& m) {
  const auto frame = encode_wire_v1(m);
  fuzz::require(frame.has_value(), "a decoded message encodes as wire v1");
  const auto again = decode_wire_v1(*frame);
  fuzz::require(again.has_value() && *again == m, "wire v1 round trip");
}

void check_json_round_trip(const Message& m) {
  const auto json = message_to_json(m);
  fuzz::require(json.has_value(), "a decoded message encodes as JSON");
  const auto again = message_from_bytes(*json);
  fuzz::require(again.has_value() && *again == without_key_material(m), "JSON round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes = fuzz::input_bytes(data, size);
  if (auto wire = decode_wire_v1(bytes)) check_wire_round_trip(*wire);
  const auto message = message_from_bytes(bytes);
  if (!message) {
    fuzz::require(!message.error().display().empty(), "a refused message says why");
    return 0;
  }
  check_wire_round_trip(*message);
  check_json_round_trip(*message);
  return 0;
}
