// The content stage for file chunks: which of the three carriage forms a
// chunk frame uses, the plaintext policy, and the opening of sealed media
// chunks under the sender's one-to-one session (parked while none exists).
// Every decoded chunk goes on to the admission; the outcome says whether
// the frame may be acknowledged.
#include "engine/inbound/decrypt_failure.h"
#include "engine/inbound/receive_events.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "file_transfer/file_chunk.h"
#include "file_transfer/media_chunk_envelope.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "sealed/security_warning.h"

namespace velkor::engine {

namespace log = platform::log;
using MlsKind = mls::MlsError::Kind;

namespace {

constexpr std::string_view kPlaintextChunkRejectedDetail = "Inbound plaintext media chunk rejected by encryption policy";

// Only a chunk the admission holds is acknowledged: one it refused or could
// not store goes unanswered (and its id forgotten, so each resend is judged
// afresh).
ChunkOutcome acknowledgeable(bool held) { return held ? ChunkOutcome::Handled : ChunkOutcome::Unacknowledged; }

}  // namespace

// The three forms are tried in a fixed order: a binary body that is a media envelope goes to the
// sealed path, any other binary body is read as a plain binary chunk, and a message without a
// binary body is read from its text content. Only the sealed path uses `transport`, which it needs
// when it parks a chunk.
ChunkOutcome Velkor::handle_inbound_content(const core::Message& message,
                                           std::optional<protocol::TransportType> transport) {
  const std::string sender = message.sender;
  const std::string message_id = message.id.to_string();
  // This test has to come before the plaintext policy. Placed after it, a sealed chunk would be
  // refused as plaintext whenever the policy allows none from its sender.
  if (message.binary_content && file_transfer::is_media_envelope(*message.binary_content)) {
    return handle_sealed_media_chunk(message, transport);
  }

  // The policy is asked before either plain form is decoded, so one check covers both and the
  // bytes of a refused chunk are never parsed.
  if (!inbound_plaintext_allowed(sender)) {
    log::warn(kReceiveLogTarget, "Rejecting unencrypted media chunk (encryption policy)",
              {log::field("message_id", message_id), log::field("sender", sender)});
    warn_plaintext_receive_rejected(sender, kPlaintextChunkRejectedDetail);
    return ChunkOutcome::Rejected;
  }
  file_transfer::FileChunk chunk;
  if (message.binary_content) {
    auto read = file_transfer::read_binary_file_chunk(*message.binary_content);
    if (!read) {
      log::warn(kReceiveLogTarget, "Failed to deserialize binary file chunk, dropping",
                {log::field("message_id", message_id), log::field("error", read.error().display())});
      // An undecodable chunk counts as handled, unlike one the admission refuses: the same bytes
      // would fail the same way on each resend, so leaving it unanswered would gain nothing.
      return ChunkOutcome::Handled;
    }
    chunk = std::move(*read);
  } else {
    auto read = file_transfer::FileChunk::deserialize(message.content);
    if (!read) {
      log::warn(kReceiveLogTarget, "Failed to deserialize file chunk, dropping",
                {log::field("message_id", message_id), log::field("error", read.error().display())});
      return ChunkOutcome::Handled;
    }
    chunk = std::move(*read);
  }
  // A plain chunk has no sections of its own, so its media description is taken from the
  // surrounding message. Extras and purpose are left unset on this path; the sealed form can carry
  // them inside its plaintext.
  ChunkMediaDescriptor declared = chunk_media_descriptor(message);
  return acknowledgeable(admit_inbound_chunk(sender, message.app_id, message.timestamp, std::move(chunk),
                                             file_transfer::MediaChunkSections{
                                                 .metadata = std::move(declared.media_metadata),
                                                 .content_type = declared.content_type,
                                                 .extras = std::nullopt,
                                                 .purpose = std::nullopt}));
}

// Works in stages, each with its own outcome on failure: decode the envelope, match its group to
// the sender, decrypt, parse the plaintext, then admit the chunk as the plain path does. The
// caller must have checked that `binary_content` is set, since it is dereferenced here without a
// test.
ChunkOutcome Velkor::handle_sealed_media_chunk(const core::Message& message,
                                               std::optional<protocol::TransportType> transport) {
  const std::string& sender = message.sender;
  const std::string message_id = message.id.to_string();
  // With recovery on, a bad envelope, a desync and a healable decrypt failure stay unacknowledged
  // so that the sender resends. With it off, the same three end as HandledUnopened.
  const bool redeliver = config_.encryption.decrypt_failure_recovery;

  auto envelope = file_transfer::read_media_envelope(*message.binary_content);
  if (!envelope) {
    log::warn(kReceiveLogTarget, "Failed to decode encrypted media envelope",
              {log::field("message_id", message_id), log::field("error", envelope.error())});
    if (!redeliver) return ChunkOutcome::HandledUnopened;
    deliver_event_quietly(build_decryption_failed_event(
        message.id, sender, protocol::DecryptionFailureCode::InvalidPayload,
        "encrypted media envelope failed to decode; its file transfer is stalled until the sender resends"));
    return ChunkOutcome::Unacknowledged;
  }
  const sealed::EncryptedMessage& sealed_chunk = envelope->message;

  // The session id is derived from the two user ids rather than taken from the envelope, which
  // gives the next check something independent to compare with.
  auto expected_group = mls::session_group_id(local_user_id_, sender);
  if (!expected_group) {
    log::warn(kReceiveLogTarget, "Cannot derive 1:1 session id for media chunk sender, dropping",
              {log::field("sender", sender)});
    return ChunkOutcome::HandledUnopened;
  }
  // Runs before decryption, so a chunk sealed under some other group is never opened and credited
  // to the sender named on the message.
  if (expected_group->text() != sealed_chunk.group_id.text()) {
    log::error(kReceiveLogTarget,
               "SECURITY: encrypted media chunk MLS group does not match the claimed sender's session, rejecting",
               {log::field("sender", sender), log::field("group_id", sealed_chunk.group_id.text()),
                log::field("expected", expected_group->text())});
    sealed::emit_security_warning(security_warning_sink(), sender, protocol::SecurityWarningCode::MediaSenderGroupMismatch,
                                  "Encrypted media chunk MLS group does not match the claimed sender");
    return ChunkOutcome::Rejected;
  }
  const MlsManagerHandle manager = mls_->manager;
  if (!manager) {
    log::warn(kReceiveLogTarget, "Encrypted media chunk received but MLS is not initialized, dropping",
              {log::field("sender", sender)});
    emit_mls_decrypt_failure(sender, sealed_chunk.group_id.text(),
                               classify_decrypt_failure(mls::MlsError::not_initialized()));
    return ChunkOutcome::HandledUnopened;
  }
  // The error value is only a placeholder, needed because the result must outlive the block below.
  // That block either overwrites it or returns, so the placeholder never reaches the failure
  // handling further down.
  std::expected<std::optional<Bytes>, mls::MlsError> decrypted = std::unexpected(mls::MlsError::not_initialized());
  {
    // The guard lives only as long as this block. Confirming the session, admitting the chunk and
    // re-keying all happen after the manager's lock is released.
    auto guard = manager->read();
    if (!guard) {
      log::error(kReceiveLogTarget, "MLS lock poisoned while decrypting media chunk");
      return ChunkOutcome::HandledUnopened;
    }
    decrypted = (**guard)->decrypt(sealed_chunk, sender);
  }

  if (decrypted) {
    // The result has two layers: the outer one tells whether decryption succeeded, the inner one
    // whether it gave any plaintext. An empty plaintext ends here, before the session is
    // confirmed.
    if (!*decrypted) {
      log::warn(kReceiveLogTarget, "Media chunk decryption returned empty, dropping", {log::field("sender", sender)});
      return ChunkOutcome::Handled;
    }
    // Confirmation comes before the parse: a session proved by decryption
    // stays proved even when the chunk inside is bad.
    if (!sessions_->confirmed_sessions.contains(sender)) {
      // Reached only while the sender is missing from the confirmed set, so the later chunks of a
      // long transfer do not repeat the confirmation.
      confirm_session_on_decrypt(sender, sealed_chunk.group_id.text());
    }
    auto plaintext = file_transfer::read_media_chunk_plaintext(**decrypted);
    if (!plaintext) {
      log::warn(kReceiveLogTarget,
                plaintext.error().part == file_transfer::MediaPlaintextError::Part::Sections
                    ? "Failed to parse decrypted media chunk plaintext, dropping"
                    : "Failed to deserialize decrypted file chunk, dropping",
                {log::field("message_id", message_id), log::field("error", plaintext.error().text)});
      return ChunkOutcome::Handled;
    }
    // The sections come from the decrypted plaintext, not from the message's own media fields. The
    // app id and timestamp are still those of the message outside the seal.
    return acknowledgeable(admit_inbound_chunk(sender, message.app_id, message.timestamp,
                                               std::move(plaintext->chunk), std::move(plaintext->sections)));
  }

  const mls::MlsError& error = decrypted.error();
  const std::string error_text = error.display();
  // Identity failures are taken out before the failure classes are looked at. They are rejected
  // whatever the recovery setting, with no re-keying, no parking and no decryption-failed event.
  switch (error.kind) {
    case MlsKind::LeafAddressMismatch:
    case MlsKind::UnsupportedSender:
    case MlsKind::SenderIdentityMismatch:
    case MlsKind::SessionIdentityMismatch:
      log::error(kReceiveLogTarget, "SECURITY: encrypted media chunk failed its sender/session identity check, rejecting",
                 {log::field("sender", sender), log::field("error", error_text)});
      return ChunkOutcome::Rejected;
    default:
      break;
  }
  const DecryptionFailureClass failure = decryption_failure_class(error.kind);
  const std::string_view code_name = failure_class_name(failure);
  // Does not depend on the recovery setting: a chunk that arrives ahead of its session is parked
  // together with its transport. It stays unacknowledged because nothing has been opened or
  // admitted yet.
  if (failure == DecryptionFailureClass::GroupNotFound) {
    log::info(kReceiveLogTarget, "Encrypted media chunk received before session ready, queuing",
              {log::field("sender", sender), log::field("error_code", "GROUP_NOT_FOUND")});
    emit_mls_telemetry_kind3(sender, sealed_chunk.group_id.text(), false);
    park_pending_decrypt(sender, message, transport);
    return ChunkOutcome::Unacknowledged;
  }
  // With recovery off a desync falls through to the end of the function, because it is not among
  // the healable classes below. It is then reported as a transfer that cannot complete.
  if (failure == DecryptionFailureClass::SessionDesync && redeliver) {
    log::info(kReceiveLogTarget, "Encrypted media chunk failed to decrypt due to epoch desync, re-keying",
              {log::field("sender", sender), log::field("error_code", "SESSION_DESYNC")});
    rekey_after_desync(sender);
    return ChunkOutcome::Unacknowledged;
  }
  // One category feeds both the emitted MLS failure and the event code, so the two reports agree
  // on the cause.
  const std::uint8_t category = classify_decrypt_failure(error);
  const protocol::DecryptionFailureCode event_code = decrypt_failure_code(category);
  // These two classes are worth a resend without re-keying. A CryptoFailure with recovery on is
  // left unacknowledged and its event calls the transfer stalled; with recovery off the same
  // failure goes to the drop below and its event says the transfer cannot complete.
  const bool healable =
      failure == DecryptionFailureClass::CryptoFailure || failure == DecryptionFailureClass::TransportFailure;
  if (healable && redeliver) {
    log::warn(kReceiveLogTarget, "Failed to decrypt media chunk; withholding ACK so the transfer can be resent",
              {log::field("sender", sender), log::field("error", error_text), log::field("error_code", code_name)});
    emit_mls_decrypt_failure(sender, sealed_chunk.group_id.text(), category);
    deliver_event_quietly(build_decryption_failed_event(
        message.id, sender, event_code,
        "encrypted media chunk failed to decrypt (" + std::string(code_name) +
            "); its file transfer is stalled until the sender resends"));
    return ChunkOutcome::Unacknowledged;
  }
  log::warn(kReceiveLogTarget, "Failed to decrypt media chunk, dropping",
            {log::field("sender", sender), log::field("error", error_text), log::field("error_code", code_name)});
  emit_mls_decrypt_failure(sender, sealed_chunk.group_id.text(), category);
  deliver_event_quietly(build_decryption_failed_event(
      message.id, sender, event_code,
      "encrypted media chunk failed to decrypt (" + std::string(code_name) + "); its file transfer cannot complete"));
  // Reached by classes that are not healable and, with recovery off, by healable ones and desyncs
  // too. The outcome is kept apart from Handled because the chunk was never opened.
  return ChunkOutcome::HandledUnopened;
}

}  // namespace velkor::engine
