// The group control payloads a peer writes ("__GRP_MLS_MSG__" and
// "__GRP_MLS_WELCOME__" bodies) and the bounded base64 of their binary
// fields. The first byte picks the reader; whatever reads must write a
// body that reads back to the same record.
#include <string>

#include "fuzz_support.h"
#include "group_mesh/bounded_base64.h"
#include "group_mesh/message_payload.h"
#include "group_mesh/welcome_payload.h"

using namespace velkor;
using namespace velkor::group_mesh;

namespace {

template <typename Payload>
void round_trip(std::string_view text, const char* property) {
  const auto payload = Payload::parse(text);
  if (!payload) return;
  const auto again = Payload::parse(payload->serialize());
  fuzz::require(again.has_value() && *again == *payload, property);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::pick_reader(data, size, 3);
  if (!input) return 0;
  const std::string_view text = input->text;
  switch (input->reader) {
    case 0:
      round_trip<GroupMlsMessagePayload>(text, "a group message payload round trip");
      break;
    case 1:
      round_trip<GroupMlsWelcomePayload>(text, "a group Welcome payload round trip");
      break;
    default:
      if (auto decoded = decode_base64_bounded(text)) {
        fuzz::require(text.size() <= kMaxEncodedFieldBytes, "only bounded texts decode");
      }
      break;
  }
  return 0;
}
