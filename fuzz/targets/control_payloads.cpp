// The payloads of the control messages the inbound dispatch reads (peer
// notices, the connection handshake, the relay's group error and group
// list) and the metadata of acknowledgement frames, with the proof of
// receipt they may carry. The first byte picks the reader; a refusal must
// say why, and a read read-receipt stays within what the text could hold.
#include <algorithm>

#include "engine/inbound/ack_metadata.h"
#include "engine/inbound/control_payloads.h"
#include "fuzz_support.h"
#include "mls/control/ack_proof.h"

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
      // The proof it may carry (up to a '|'), a tag or a signature, and its key.
      const std::size_t bar = std::min(text.find('|'), text.size());
      ack.metadata["ack_proof"] = std::string(text.substr(0, bar));
      if (bar < text.size()) ack.metadata["ack_key"] = std::string(text.substr(bar + 1));
      const auto carried = mls::control::read_ack_proof(ack);
      require_reason(carried);
      if (carried && *carried && (*carried)->is_tag()) {
        (void)mls::control::ack_tag_matches(ack, Bytes(32, 7), (*carried)->proof);
      } else if (carried && *carried) {
        fuzz::require((*carried)->signer_key.has_value(), "a signature comes with its key");
        fuzz::require(!mls::control::check_ack_signature(ack, *(*carried)->signer_key, (*carried)->proof),
                      "no acknowledger signs what the fuzzer makes up");
      }
      break;
    }
  }
  return 0;
}
