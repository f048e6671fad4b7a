// BLE fragment frames from several peers through reassembly, as the host
// hands them in. The input is a sequence of records: a peer byte (0 means
// unknown; its top bit set: the engine refuses what the frame completes), a
// clock step in seconds, a 16-bit little-endian length and the frame.
// Every frame is also checked on its own; a completed message must encode
// again, and what the link keeps stays within its bounds.
#include <memory>

#include "core/message_json.h"
#include "core/sender_hash.h"
#include "core/wire_v1.h"
#include "fuzz_support.h"
#include "platform/time/clock.h"
#include "transport/ble/ble_transport.h"
#include "transport/ble/fragment_frame.h"

using namespace velkor;
using namespace velkor::transport::ble;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto clock = std::make_shared<platform::time::ManualClock>();
  BleTransport link(clock);
  const char* const peers[] = {"peer-a", "peer-b", "peer-c"};
  ByteView rest = fuzz::input_bytes(data, size);
  while (rest.size() >= 4) {
    const std::uint8_t peer = rest[0];
    clock->advance_secs(rest[1] % 40);
    const std::size_t length = std::min<std::size_t>(rest[2] | rest[3] << 8, rest.size() - 4);
    const ByteView frame = rest.subspan(4, length);
    rest = rest.subspan(4 + length);

    if (auto view = parse_fragment(frame)) {
      fuzz::require(view->index < view->count && view->count <= MAX_FRAGMENT_COUNT, "a parsed frame is in range");
    }
    const std::string_view from = peer % 4 == 0 ? std::string_view() : peers[peer % 4 - 1];
    fuzz::require(link.on_fragment_received_from(frame, from).has_value(), "a handed-in frame is never refused");
    fuzz::require(link.assembly_count() <= MAX_ASSEMBLIES, "assemblies stay bounded");
    fuzz::require(link.kept_assembly_count() <= MAX_KEPT_ASSEMBLIES && link.kept_assembly_bytes() <= MAX_KEPT_BYTES,
                  "what unfinished assemblies left stays bounded");
    for (auto out = link.receive(); out && *out; out = link.receive()) {
      fuzz::require(core::encode_wire_v1(**out).has_value() && core::message_to_json(**out).has_value(),
                    "a reassembled message encodes");
      link.settle_received((*out)->id, core::SenderHash::of((*out)->sender), (peer & 0x80) == 0);
    }
    fuzz::require(link.kept_completed_count() <= MAX_KEPT_COMPLETED &&
                      link.kept_completed_bytes() <= MAX_KEPT_COMPLETED_BYTES,
                  "completed messages kept stay bounded");
  }
  return 0;
}
