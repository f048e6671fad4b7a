// "__MLS_ENC__" payloads: the sealed envelope is read, decrypted for the
// claimed sender, and the message is delivered, consumed, rejected, parked
// until its session exists, or left unacknowledged so a resend can still
// succeed. The MLS read lock is held only around the decryption.
#include "data_sync/data_sync.h"
#include "engine/inbound/decrypt_failure.h"
#include "engine/inbound/receive_events.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "platform/text/utf8.h"
#include "protocol/log_targets.h"
#include "protocol/reserved_prefixes.h"
#include "sealed/envelope.h"

namespace velkor::engine {

namespace log = platform::log;
using protocol::DecryptionFailureCode;
using MlsKind = mls::MlsError::Kind;

namespace {

// Compared with the whole decrypted text, so a user's message that merely contains this marker is
// still delivered.
constexpr std::string_view kSessionConfirmPlaintext = "__MLS_ENC_CONFIRM__";
// Peers remembered with a message that did not open; past this many the
// record starts over.
constexpr std::size_t kDriftedPeersCap = 1000;

}  // namespace

// Takes a payload through decoding, decryption and the UTF-8 check, then sorts the text into
// confirmation, data-sync frame or content. Only content leaves as Plaintext; the other two are
// consumed here. A failed decryption goes to answer_decrypt_failure, which decides between
// rejecting, parking, re-keying and reporting.
DispatchOutcome Velkor::handle_encrypted_payload(std::string_view sender, std::string_view payload,
                                                 const core::Message& message,
                                                 std::optional<protocol::TransportType> transport) {
  // With recovery on, an unreadable message stays unacknowledged so that a resend counts. With it
  // off, the message is acknowledged as unopened, without a proof of receipt.
  const bool withhold = config_.encryption.decrypt_failure_recovery;
  auto envelope = sealed::decode_envelope_payload(payload);
  if (!envelope) {
    log::warn(kDispatchLogTarget, "Invalid encrypted payload", {log::field("sender", sender)});
    deliver_event_quietly(build_decryption_failed_event(
        message.id, std::string(sender), DecryptionFailureCode::InvalidPayload,
        withhold ? "Invalid encrypted payload; not acknowledged, so the sender's resend can still deliver it"
                 : "Invalid encrypted payload"));
    return withhold ? DispatchOutcome::unacknowledged() : DispatchOutcome::handled_unopened();
  }

  // Starts out as "not initialized", so a missing manager and a lock that cannot be taken both
  // reach the common failure path without branches of their own.
  std::expected<std::optional<Bytes>, mls::MlsError> decrypted = std::unexpected(mls::MlsError::not_initialized());
  if (const MlsManagerHandle manager = mls_->manager) {
    // The guard ends with this block, so the lock is released before any event is delivered or
    // session state is touched below.
    auto guard = manager->read();
    // A poisoned lock counts as no MLS component.
    if (guard) decrypted = (**guard)->decrypt(*envelope, sender);
  }

  if (decrypted) {
    // The decryption succeeded but gave no plaintext. The message is reported and acknowledged,
    // not withheld, whatever the recovery setting says.
    if (!*decrypted) {
      log::warn(kDispatchLogTarget, "Decryption returned empty");
      deliver_event_quietly(build_decryption_failed_event(message.id, std::string(sender),
                                                          DecryptionFailureCode::InvalidCiphertext,
                                                          "Failed to decrypt MLS message (empty plaintext)"));
      return DispatchOutcome::handled();
    }
    const Bytes& plaintext = **decrypted;
    // The bytes become a string handed on as text, so they are checked first. The message did
    // open, so it ends as plain Handled and not as unopened.
    if (!platform::text::is_valid_utf8(plaintext)) {
      log::warn(kDispatchLogTarget, "Decrypted payload is not valid UTF-8, rejecting");
      deliver_event_quietly(build_decryption_failed_event(message.id, std::string(sender),
                                                          DecryptionFailureCode::InvalidPayload,
                                                          "Decrypted payload is not valid UTF-8"));
      return DispatchOutcome::handled();
    }
    std::string text(plaintext.begin(), plaintext.end());
    const bool is_confirm = text == kSessionConfirmPlaintext;
    log::debug(kDispatchLogTarget, "Decrypted message successfully", {log::field("sender", sender)});
    // Reached only once the MLS decryption for this sender has succeeded, so the note does not
    // rest on the claimed sender name alone.
    note_authenticated_sender(sender);
    // A message that opens ends the peer's run of failures. Fail, open, fail therefore counts as
    // two first failures, and drifted_again answers false both times.
    if (const auto drifted = decryption_.drifted_since_open.find(sender);
        drifted != decryption_.drifted_since_open.end()) {
      decryption_.drifted_since_open.erase(drifted);
    }
    deliver_event_quietly(ProtocolEvent::ConvergenceDiag{.stage = "decrypt_success",
                                                         .peer_id = std::string(sender),
                                                         .detail = is_confirm ? "is_confirm=true" : "is_confirm=false"});
    // Stays Handled for a confirmation and for a data-sync frame; only ordinary text replaces it,
    // with a Plaintext outcome.
    DispatchOutcome outcome = DispatchOutcome::handled();
    if (!is_confirm && text.starts_with(protocol::kDataSyncPrefix)) {
      // A one-to-one frame always belongs to its sender's space.
      data_sync_->handle_sync_frame(sender, data_sync::SyncRoute::peer(), sender,
                                    std::string_view(text).substr(protocol::kDataSyncPrefix.size()));
    } else if (!is_confirm) {
      // `text` is moved from here and must not be read afterwards, which is why `is_confirm` was
      // worked out earlier.
      outcome = DispatchOutcome::decrypted(std::move(text));
    }
    // Runs for confirmations, sync frames and content alike: any message that opened and passed
    // the text check shows that the peer holds this session.
    confirm_session_on_decrypt(sender, envelope->group_id.text());
    // A leading '{' marks the JSON form of the envelope. The form is recorded per sender, and only
    // after the envelope has opened.
    note_envelope_form(sender, payload.starts_with('{'));
    return outcome;
  }

  return answer_decrypt_failure(sender, message, envelope->group_id.text(), transport, decrypted.error());
}

// Answers whether this peer already had a counted failure since its last opened message, and
// records it if not. The call changes state: the first one gives false, later ones true, until an
// opened message removes the entry or the set is cleared.
bool Velkor::drifted_again(std::string_view sender) {
  std::set<std::string, std::less<>>& drifted = decryption_.drifted_since_open;
  // Looked up before the size check, so a peer already recorded is recognised even when the set is
  // full.
  if (drifted.contains(sender)) return true;
  // With 1000 peers recorded, the next new one empties the set and becomes its only entry. The
  // forgotten peers merely get one more first failure before a re-key.
  if (drifted.size() >= kDriftedPeersCap) drifted.clear();
  drifted.emplace(sender);
  return false;
}

// Chooses the answer to a message that did not open. Identity mismatches, missing sessions, desync
// and missing initialisation are settled by kind in the switch. What remains is tested for a
// drifted session, and only then reported as a plain failure. The order matters, because the drift
// tests record state that must not be touched by errors settled earlier.
DispatchOutcome Velkor::answer_decrypt_failure(std::string_view sender, const core::Message& message,
                                               std::string_view group_id,
                                               std::optional<protocol::TransportType> transport,
                                               const mls::MlsError& error) {
  const bool withhold = config_.encryption.decrypt_failure_recovery;
  const std::string error_text = error.display();
  switch (error.kind) {
    // The envelope names a session that is not the one shared with the claimed sender. No resend
    // could mend that, so the message is refused, and the application is also told through a
    // security warning.
    case MlsKind::SessionIdentityMismatch:
      log::error(kDispatchLogTarget,
                 "SECURITY: encrypted envelope names a group that is not the claimed sender's session, rejecting",
                 {log::field("sender", sender), log::field("expected", error.expected),
                  log::field("found", error.found)});
      sealed::emit_security_warning(security_warning_sink(), sender,
                                    protocol::SecurityWarningCode::SessionSenderGroupMismatch,
                                    "Encrypted envelope MLS group does not match the claimed sender's session");
      return DispatchOutcome::rejected();
    case MlsKind::SenderIdentityMismatch:
      log::error(kDispatchLogTarget, "SECURITY: wire sender does not match MLS-authenticated sender, rejecting message",
                 {log::field("sender", sender), log::field("claimed", error.claimed),
                  log::field("authenticated", error.authenticated)});
      return DispatchOutcome::rejected();
    case MlsKind::LeafAddressMismatch:
    case MlsKind::UnsupportedSender:
      log::error(kDispatchLogTarget, "SECURITY: group leaf does not prove the identity it claims, rejecting message",
                 {log::field("sender", sender), log::field("error", error_text)});
      return DispatchOutcome::rejected();
    // The session may still be on its way, so the message is parked and not reported as a failure.
    // It also stays unacknowledged and its id is forgotten, so a resend is not dropped as a
    // duplicate. Repeating the re-key advert gives the peer another chance to set up the session.
    case MlsKind::GroupNotFound:
    case MlsKind::SessionNotFound:
      log::info(kDispatchLogTarget, "Encrypted message received before session ready, queuing",
                {log::field("sender", sender), log::field("error_code", "GROUP_NOT_FOUND")});
      log::debug(kDispatchLogTarget, "Queued encrypted message due to session state classification",
                 {log::field("sender", sender), log::field("error", error_text),
                  log::field("error_code", "GROUP_NOT_FOUND")});
      emit_mls_telemetry_kind3(sender, group_id, false);
      park_pending_decrypt(sender, message, transport);
      repeat_rekey_advert(sender);
      return DispatchOutcome::unacknowledged();
    case MlsKind::SessionDesync:
      log::info(kDispatchLogTarget, "Encrypted message failed to decrypt due to epoch desync, re-keying",
                {log::field("sender", sender), log::field("error_code", "SESSION_DESYNC")});
      rekey_after_desync(sender);
      return DispatchOutcome::unacknowledged();
    case MlsKind::NotInitialized:
      // With no manager at all, the error is only the starting value set by the caller, and no
      // warning is logged. The telemetry and the event below go out in both cases.
      if (mls_->manager) {
        log::warn(kDispatchLogTarget, "MLS decrypt attempted before initialization",
                  {log::field("sender", sender), log::field("error", error_text),
                   log::field("error_code", "NOT_INITIALIZED")});
      }
      emit_mls_decrypt_failure(sender, group_id, classify_decrypt_failure(error));
      deliver_event_quietly(build_decryption_failed_event(message.id, std::string(sender),
                                                          DecryptionFailureCode::NotInitialized,
                                                          "Failed to decrypt MLS message (not initialized)"));
      // Acknowledged as unopened even with recovery on; the withhold setting plays no part in this
      // case.
      return DispatchOutcome::handled_unopened();
    default:
      break;
  }
  // drifted_again must stay last, since it records the peer and may run only when the other two
  // tests hold. The first late message gives false and waits here for its resend. A second one
  // with none opened between gives true, skips this block and reaches the re-key below.
  if (calls_for_rekey(error, group_id) && error.ratchet_behind && !drifted_again(sender)) {
    // Later messages of the peer open here: this one only came late (the
    // rest of a long frame after a loss), and the sender seals it anew
    // once it sees the window passed it.
    log::debug(kDispatchLogTarget, "Encrypted message came after the out-of-order window; waiting for its resend",
               {log::field("sender", sender), log::field("error", error_text)});
    return DispatchOutcome::unacknowledged();
  }
  // Reached at once when the message is too far ahead or its sender went back, and on a repeated
  // failure when it came too late.
  if (calls_for_rekey(error, group_id)) {
    // No resend under this session can open here any more; a replay of a
    // message already opened ("already used") never gets this far.
    log::info(kDispatchLogTarget,
              error.sender_rewound
                  ? "Encrypted message reuses a key its sender already spent on another message, re-keying"
                  : "Encrypted message is beyond the sender ratchet kept for its sender, re-keying",
              {log::field("sender", sender), log::field("error", error_text)});
    rekey_after_desync(sender);
    return DispatchOutcome::unacknowledged();
  }
  // Needs a confirmed session, so a session still being set up is not replaced for this reason.
  // The peer is recorded in the same set as for late messages: one late message followed by one
  // sealed elsewhere already counts as two. On the first failure the code goes on to the ordinary
  // report below.
  if (sealed_in_another_session(error, group_id) && sessions_->confirmed_sessions.contains(sender) &&
      drifted_again(sender)) {
    // Two with none opened between: not a frame of a session this side
    // replaced that came late, but a peer that still seals under it (put
    // back to an older copy of its stores).
    log::info(kDispatchLogTarget,
              "Encrypted messages of the peer keep failing to open in its session; the peer seals under another one, "
              "re-keying",
              {log::field("sender", sender), log::field("error", error_text)});
    rekey_after_desync(sender);
    return DispatchOutcome::unacknowledged();
  }

  // Categories 0 and 1 cannot occur here, because the switch above has already returned for the
  // kinds behind them.
  const std::uint8_t category = classify_decrypt_failure(error);
  // Serialization is named on its own because classify_decrypt_failure files it under 5. With
  // recovery on, such an error is withheld like a cryptographic one, although its event still
  // carries the Unknown code.
  const bool crypto = category == 2 || category == 3 || category == 4 || error.kind == MlsKind::Serialization;
  // Both parts are needed: an error outside the cryptographic ones is acknowledged even with
  // recovery on.
  const bool withheld = crypto && withhold;
  if (withheld) {
    log::warn(kDispatchLogTarget, "Failed to decrypt message; withholding ACK so the sender can resend",
              {log::field("sender", sender), log::field("error", error_text),
               log::field("error_code", "CRYPTO_FAILURE")});
  } else {
    log::warn(kDispatchLogTarget, "Failed to decrypt message",
              {log::field("sender", sender), log::field("error", error_text),
               log::field("error_code", crypto ? "CRYPTO_FAILURE" : "UNKNOWN")});
  }
  emit_mls_decrypt_failure(sender, group_id, category);
  deliver_event_quietly(build_decryption_failed_event(
      message.id, std::string(sender), decrypt_failure_code(category),
      withheld ? "Failed to decrypt MLS message (" + error_text +
                     "); not acknowledged, so the sender's resend can still deliver it"
               : "Failed to decrypt MLS message (" + error_text + ")"));
  // Matches the event text above: the promise that a resend can still deliver the message is made
  // only when the acknowledgement is really held back.
  return withheld ? DispatchOutcome::unacknowledged() : DispatchOutcome::handled_unopened();
}

}  // namespace velkor::engine
