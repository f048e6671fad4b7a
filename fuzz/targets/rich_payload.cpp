// The rich body of a decrypted direct message ("__RICH_V1__" and a JSON
// object or array), as a peer writes it. Content that surfaces as a rich
// payload must write a body that reads back to the same payload, and the
// received message must take its text and extras; anything else stays the
// message's content unchanged.
#include <string>

#include "core/message.h"
#include "fuzz_support.h"
#include "protocol/rich_payload.h"

using namespace velkor;
using namespace velkor::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(fuzz::input_text(data, size));
  core::Message message;
  message.sender = "alice";
  apply_decrypted_content(message, content);
  fuzz::require(message.metadata.at("encrypted") == "true", "decrypted content is marked");

  const auto payload = surface_rich_payload(content, "alice");
  if (!payload) {
    fuzz::require(message.content == content, "content that is not a rich body stays as it is");
    return 0;
  }
  fuzz::require(message.content == payload->text && message.reply_context == payload->reply_context &&
                    message.media_metadata == payload->media_metadata &&
                    message.forwarded_from == payload->forward_info,
                "a rich body gives the message its text and extras");
  fuzz::require(payload->content_type != core::ContentType::FileChunk, "a rich body never claims a file chunk");
  const std::string written = payload->to_content();
  const auto again = RichPayloadV1::from_json_text(std::string_view(written).substr(kRichPayloadPrefix.size()));
  fuzz::require(again.has_value() && *again == *payload, "a rich body round trip");
  return 0;
}
