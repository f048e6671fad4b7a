// The payload path of an outbound direct message. Every engine sends in
// the clear for now: the sealed path opens once the engine holds an MLS
// manager.
#include "engine/outbound/payload_path.h"

#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kEncryptionRequiredText =
    "MLS encryption is required (the default) but MLS is not initialized — call initialize_mls() with secure and "
    "protocol-state storage, or explicitly opt out with require_encryption=false to send plaintext";

}  // namespace

std::expected<std::string, ProtocolError> build_rich_body(std::string_view content,
                                                          const protocol::RichSendExtras& extras,
                                                          core::ContentType content_type) {
  const protocol::RichPayloadV1 body{.text = std::string(content),
                                     .reply_context = extras.reply_context,
                                     .media_metadata = extras.media_metadata,
                                     .forward_info = extras.forward_info,
                                     .content_type = content_type};
  return body.to_content();
}

std::expected<PayloadDecision, ProtocolError> Velkor::choose_payload_path(PayloadRequest request) {
  if (config_.encryption.require_encryption) {
    return std::unexpected(ProtocolError::encryption_failed(std::string(kEncryptionRequiredText)));
  }
  if (request.extras && request.extras->any_present()) {
    log::debug(kProtocolLogTarget, "Plaintext send path, dropping rich extras (sealed-only)",
               {log::field("recipient", request.recipient)});
  }
  security_warnings_.warn_plaintext_send(security_warning_sink(), request.recipient);
  return PayloadDecision{.kind = PayloadDecision::Kind::Send, .payload = std::move(request.content), .queued_id = {}};
}

}  // namespace velkor::engine
