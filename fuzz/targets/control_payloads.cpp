// The payloads of the control messages the inbound dispatch reads (peer
// notices, the connection handshake, the relay's group error and group
// list) and the metadata of acknowledgement frames. The first byte picks
// the reader; a refusal must say why, and a read read-receipt stays within
// what the text could hold.
#include "engine/inbound/ack_metadata.h"
#include "engine/inbound/control_payloads.h"
#include "fuzz_support.h"

using namespace velkor;
using namespace velkor::engine;

namespace {

template <typename Result>
void require_reason(const Result& result) {
  if (!result) fuzz::require(!result.error().display().empty(), "a refused payload says why");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::pick_reader(data, size, 9);
  if (!input) return 0;
  const std::string_view text = input->text;
  switch (input->reader) {
    case 0:
      require_reason(read_typing_indicator_payload(text));
      break;
    case 1: {
      const auto receipt = read_read_receipt_payload(text);
      require_reason(receipt);
      if (receipt) fuzz::require(receipt->message_ids.size() <= text.size(), "read receipt ids fit in the text");
      break;
    }
    case 2:
      require_reason(read_connection_request_payload(text));
      break;
    case 3:
      require_reason(read_connection_accepted_payload(text));
      break;
    case 4:
      require_reason(read_presence_payload(text));
      break;
    case 5:
      require_reason(read_group_error_payload(text));
      break;
    case 6:
      require_reason(read_user_groups_payload(text));
      break;
    case 7: {
      const std::uint8_t hops = parse_ack_hop_count(text);
      if (text.empty() || text == "+") fuzz::require(hops == 0, "no digits count as 0");
      (void)parse_ack_transport(text);
      break;
    }
    default: {
      core::Message ack;
      ack.metadata["ack_for"] = std::string(text);
      ack.metadata["ack_hop_count"] = std::string(text.substr(0, 4));
      ack.metadata["ack_transport"] = std::string(text);
      (void)read_ack_facts(ack);
      break;
    }
  }
  return 0;
}
