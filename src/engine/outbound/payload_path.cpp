// The payload path of an outbound direct message: in the clear when MLS is
// closed (and allowed), otherwise sealed under the recipient's session, as
// a rich body when the peer reads one, or parked until the session is
// confirmed.
#include "engine/outbound/payload_path.h"

#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kEncryptionRequiredText =
    "MLS encryption is required (the default) but MLS is not initialized — call initialize_mls() with secure and "
    "protocol-state storage, or explicitly opt out with require_encryption=false to send plaintext";

// The one sealing error that may lead to queueing; the others go back to the caller.
bool is_session_not_ready(const ProtocolError& error) {
  return error.kind() == ProtocolError::Kind::SessionNotReady;
}

}  // namespace

std::expected<std::string, ProtocolError> build_rich_body(std::string_view content,
                                                          const protocol::RichSendExtras& extras,
                                                          core::ContentType content_type) {
  // Empty extras are valid and give a body with just the text and the content type.
  const protocol::RichPayloadV1 body{.text = std::string(content),
                                     .reply_context = extras.reply_context,
                                     .media_metadata = extras.media_metadata,
                                     .forward_info = extras.forward_info,
                                     .content_type = content_type};
  return body.to_content();
}

// Ends in one of three ways: a payload to send, the id of a queued message, or an error. Callers
// must check the kind before using the payload, which is empty for a queued message.
std::expected<PayloadDecision, ProtocolError> Velkor::choose_payload_path(PayloadRequest request) {
  const bool extras_present = request.extras && request.extras->any_present();
  // Encryption switched off and a missing manager are treated alike: require_encryption alone
  // decides between refusing and sending in the clear.
  if (!config_.encryption.enabled || !mls_->manager) {
    if (config_.encryption.require_encryption) {
      return std::unexpected(ProtocolError::encryption_failed(std::string(kEncryptionRequiredText)));
    }
    if (extras_present) {
      log::debug(kProtocolLogTarget, "Plaintext send path, dropping rich extras (sealed-only)",
                 {log::field("recipient", request.recipient)});
    }
    security_warnings_.warn_plaintext_send(security_warning_sink(), request.recipient);
    return PayloadDecision{.kind = PayloadDecision::Kind::Send, .payload = std::move(request.content), .queued_id = {}};
  }

  const PeerSet& rich_peers = mls_->capabilities.rich_peers;
  // Both sides must agree: the local setting and the recipient's recorded capability.
  const bool rich_capable = config_.encryption.rich_payload_enabled && rich_peers.contains(request.recipient);
  std::string sealed_body;
  // A view of either the request's content or sealed_body. Both must stay in place until the frame
  // is sealed, which is why sealed_body is declared outside the branches.
  std::string_view body = request.content;
  if (extras_present && rich_capable) {
    auto rich = build_rich_body(request.content, *request.extras, request.content_type);
    // A body that cannot be built fails the send rather than going out without its extras.
    if (!rich) return std::unexpected(std::move(rich.error()));
    sealed_body = std::move(*rich);
    body = sealed_body;
  } else if (extras_present) {
    // The extras are left out of this body only. The request keeps them, so a message queued below
    // still carries them.
    log::debug(kProtocolLogTarget, "Recipient lacks sealed rich payload capability, dropping rich extras",
               {log::field("recipient", request.recipient)});
  } else {
    // Only extras travel onward to a possible queueing.
    request.extras.reset();
    // So the content type travels sealed too.
    if (request.content_type != core::ContentType::Text && !request.forwarded_from && !request.media_metadata &&
        rich_capable) {
      // Empty extras serve as a wrapper for the content type. Forwarded messages and those with
      // media metadata skip this and keep their bare content.
      auto rich = build_rich_body(request.content, protocol::RichSendExtras{}, request.content_type);
      if (!rich) return std::unexpected(std::move(rich.error()));
      sealed_body = std::move(*rich);
      body = sealed_body;
    }
  }

  const bool queueing = config_.encryption.auto_establish_sessions;
  // Only a starting value, overwritten by both branches; a default-constructed result would count
  // as a successful empty frame.
  std::expected<std::string, ProtocolError> frame = std::unexpected(ProtocolError::mls_not_initialized());
  if (config_.encryption.require_encryption) {
    frame = seal_for_peer(request.recipient, as_bytes(body));
    if (!frame && is_session_not_ready(frame.error()) && queueing) {
      // Starts the session without changing the frame's error, so the message is queued below
      // whether or not this works. A session that is still not ready is the expected answer here
      // and is not logged.
      if (auto kicked = ensure_session_for_send(mls_->manager, request.recipient);
          !kicked && !is_session_not_ready(kicked.error())) {
        log::warn(kProtocolLogTarget, "Session establishment kick failed; message queued anyway",
                  {log::field("recipient", request.recipient), log::field("error", kicked.error().display())});
      }
    }
  } else {
    frame = seal_with_establishment(request.recipient, as_bytes(body));
  }
  if (frame) return PayloadDecision{.kind = PayloadDecision::Kind::Send, .payload = std::move(*frame), .queued_id = {}};
  // Queueing needs both conditions. With automatic establishment off, even a session that is
  // merely not ready is returned as an error.
  if (!is_session_not_ready(frame.error()) || !queueing) return std::unexpected(std::move(frame.error()));

  // Queues the request with its original content, not the rich body built above.
  auto queued = queue_pending_message(request);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return PayloadDecision{.kind = PayloadDecision::Kind::Queued, .payload = {}, .queued_id = *queued};
}

}  // namespace velkor::engine
