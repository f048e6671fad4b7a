// The inbound "__MLS_WELCOME__" handler: the Welcome must come from its
// inviter; it is joined, or, when both sides created a session at once,
// the side with the greater id adopts the other's and the other keeps its
// own until a decryption proves the peer holds it. Never fails: every
// outcome ends in a log line or an event. Settling a joined session is
// redone by the confirmation pass when its confirmation was not stored.
#include <fmt/format.h>

#include "core/peer_address.h"
#include "engine/inbound/dispatch_texts.h"
#include "engine/mls/mls_state.h"
#include "engine/sessions/session_layer_state.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/session/session_state.h"

namespace velkor::engine {

namespace log = platform::log;
using MlsKind = mls::MlsError::Kind;

namespace {

// The short text goes into the failure event, the longer one below into the security warning; a
// refused identity raises both.
constexpr std::string_view kIdentityRefusal =
    "Session invite declined: it carried an identity claim this device could not verify";
constexpr std::string_view kIdentityRefusalDetail =
    "Session invite declined: it carried an identity claim this device could not verify, so messages in this "
    "session could not be reliably attributed";

// Tells a join refused over the identity in the Welcome from one that failed for another reason.
// Only the former raises a security warning and gets the fixed refusal text.
bool refuses_identity(const mls::MlsError& error) {
  return error.kind == MlsKind::LeafAddressMismatch || error.kind == MlsKind::UnsupportedSender;
}

// By the addresses' 20 payload bytes when both ids are addresses, else bytewise.
bool local_id_greater(std::string_view local, std::string_view remote) {
  // Both devices ask this with the ids swapped, so for two different ids exactly one gets true.
  // With plain ids "a" and "b", the device of "b" gets true and adopts the other's session, while
  // the device of "a" gets false and keeps its own. If both got the same answer, they would end up
  // in different sessions or both give theirs up.
  auto local_address = core::parse_address(local);
  auto remote_address = core::parse_address(remote);
  if (local_address && remote_address) return local_address->bytes > remote_address->bytes;
  return local > remote;
}

// What the part under the manager's guard decided, carried out once the guard is gone. At most one
// of adopted, owner_keep and resend_confirmation is set; a failed join sets none of them and fills
// error instead.
struct WelcomeSettlement {
  bool had_existing = false;
  bool adopted = false;
  bool identity_refused = false;
  bool resend_confirmation = false;
  bool owner_keep = false;
  std::optional<std::string> error;
  bool no_mls = false;

  // Names the outcome for the diagnostic event. An identity refusal reads "join_failed", since it
  // fills error too; "no_mls" is what remains when there was no manager or its guard could not be
  // had.
  std::string_view branch() const {
    if (adopted) return "adopted";
    if (owner_keep) return "owner_keep";
    if (resend_confirmation) return "resend_confirm";
    if (error) return "join_failed";
    return "no_mls";
  }
};

}  // namespace

// Works in two steps: under the manager's read guard it picks one branch and notes it in
// `settled`, then, with the guard released, it stores, sends and reports what that branch calls
// for. A payload that does not parse is dropped without an event.
void Velkor::handle_session_welcome(std::string_view sender, std::string_view payload) {
  auto welcome = mls::WelcomeMessage::from_json(payload);
  if (!welcome) return;
  // The lookups and the settling below go by the transport sender, while the join itself is given
  // only the Welcome. If the two named different peers, a session could be settled for the wrong
  // one.
  if (welcome->inviter_id != sender) {
    log::error(kDispatchLogTarget, "SECURITY: Welcome inviter_id does not match transport sender, dropping",
               {log::field("sender", sender), log::field("inviter_id", welcome->inviter_id)});
    return;
  }
  const bool is_session = welcome->group_id.size() >= 8 && welcome->group_id.starts_with("session:");
  log::debug(kDispatchLogTarget, "Received welcome message",
             {log::field("sender", sender), log::field("group_id", welcome->group_id)});
  deliver_event_quietly(ProtocolEvent::ConvergenceDiag{.stage = "welcome_received",
                                                       .peer_id = std::string(sender),
                                                       .detail = is_session ? "is_session=true" : "is_session=false"});

  WelcomeSettlement settled;
  if (const MlsManagerHandle manager = mls_->manager) {
    auto guard = manager->read();
    if (guard) {
      mls::MlsManager& mls = ***guard;
      auto existing = mls.has_session(sender);
      // A lookup that fails counts as no session and leads to the plain join.
      settled.had_existing = existing && *existing;
      if (!settled.had_existing) {
        if (auto joined = mls.process_session_welcome(*welcome)) {
          log::info(kDispatchLogTarget, "Joined MLS session via Welcome", {log::field("sender", sender)});
          settled.adopted = true;
        } else {
          log::warn(kDispatchLogTarget, "Failed to join MLS session",
                    {log::field("error", joined.error().display()), log::field("sender", sender)});
          settled.identity_refused = refuses_identity(joined.error());
          // A refused identity gets the fixed text; other failures get the description of their
          // error kind.
          settled.error = std::string(settled.identity_refused ? kIdentityRefusal
                                                               : mls_error_description(joined.error().kind));
        }
      } else if (local_id_greater(local_user_id_, sender)) {
        log::info(kDispatchLogTarget, "Welcome-wins tiebreaker: adopting remote Welcome (local > remote)",
                  {log::field("sender", sender), log::field("local_id", local_user_id_)});
        if (auto replaced = mls.process_session_welcome(*welcome)) {
          log::info(kDispatchLogTarget, "Replaced session with remote Welcome", {log::field("sender", sender)});
          settled.adopted = true;
        } else if (refuses_identity(replaced.error())) {
          // Tested before the duplicate case below: the earlier session may still be there after a
          // refusal, and the Welcome would then pass for a harmless repeat and raise no warning.
          log::warn(kDispatchLogTarget, "Refused a Welcome carrying an unprovable identity",
                    {log::field("error", replaced.error().display()), log::field("sender", sender)});
          settled.identity_refused = true;
          settled.error = std::string(kIdentityRefusal);
        } else if (auto again = mls.has_session(sender); again && *again) {
          // The Welcome could not be processed, yet a session with the sender is still held, so it
          // is taken for a repeat of one already adopted. No error is reported; the peer only gets
          // the confirmation again, as it may have missed the first.
          log::debug(kDispatchLogTarget, "Duplicate Welcome after adopt; already converged, ignoring",
                     {log::field("error", replaced.error().display()), log::field("sender", sender)});
          settled.resend_confirmation = true;
        } else {
          log::warn(kDispatchLogTarget, "Failed to replace session",
                    {log::field("error", replaced.error().display()), log::field("sender", sender)});
          settled.error = std::string(mls_error_description(replaced.error().kind));
        }
      } else if (!sessions_->welcome_lifecycles.contains(sender) || sessions_->confirmed_sessions.contains(sender)) {
        // Reached on the side that does not have the greater id. With no welcome lifecycle on
        // record for the peer, or with the session already confirmed, there is no Welcome of this
        // side left to wait for, and a fresh confirmation is enough.
        log::debug(kDispatchLogTarget,
                   "Welcome retransmit for an already-adopted/converged session; re-sending encrypted confirm",
                   {log::field("sender", sender), log::field("local_id", local_user_id_)});
        settled.resend_confirmation = true;
      } else {
        log::info(kDispatchLogTarget,
                  "Welcome-wins tiebreaker: keeping local session (local < remote); awaiting group-aware decrypt "
                  "before confirming our Welcome",
                  {log::field("sender", sender), log::field("local_id", local_user_id_)});
        // The local session stays as it is and nothing is confirmed yet; the step after the guard
        // records that a decryption is awaited.
        settled.owner_keep = true;
      }
    }
  }

  // Reached from every branch, a failed join included.
  mark_encryption_capable(sender);
  if (settled.owner_keep) {
    // Only the first Welcome that lands in this branch writes to storage; a repeat finds the peer
    // already in the set. If the write fails, the entry in memory still holds for this run.
    const bool added = sessions_->both_create_awaiting_decrypt.emplace(sender).second;
    if (added && has_protocol_state_storage()) {
      if (auto stored = store_protocol_state(protocol::kBothCreateGateCategory, sender, ByteView{}); !stored) {
        log::warn(kProtocolLogTarget, "Failed to persist both-create owner gate",
                  {log::field("peer_id", sender), log::field("error", stored.error().display())});
      }
    }
  }
  // Sent before the settling, so it names the branch taken even when storing the confirmation then
  // fails.
  deliver_event_quietly(ProtocolEvent::ConvergenceDiag{
      .stage = "welcome_branch",
      .peer_id = std::string(sender),
      .detail = fmt::format("had_existing={} branch={} err_present={}", settled.had_existing, settled.branch(),
                            settled.error.has_value())});

  if (settled.adopted) {
    // The session is already joined at this point, so the failure reported here concerns its
    // confirmation, not the join.
    if (!settle_joined_session(sender, welcome->group_id)) {
      deliver_event_quietly(ProtocolEvent::SecureSessionFailed{.peer_id = std::string(sender),
                                                               .reason = "Failed to persist session confirmation"});
    }
  } else if (settled.error) {
    deliver_event_quietly(ProtocolEvent::SecureSessionFailed{.peer_id = std::string(sender), .reason = *settled.error});
  }
  if (settled.identity_refused) {
    sealed::emit_security_warning(security_warning_sink(), sender,
                                  protocol::SecurityWarningCode::GroupLeafIdentityUnproven, kIdentityRefusalDetail);
  }
  if (settled.resend_confirmation && is_session && config_.encryption.enabled) send_encrypted_confirmation(sender);
}

// The confirmation is stored first: if that fails, nothing has been sent, replayed or announced,
// and the whole settling can be run again. Unlike confirm_session_on_decrypt, it does not stop
// when the transition reports no change, so a repeated run still goes through every step.
bool Velkor::settle_joined_session(std::string_view peer, std::string_view group_id) {
  if (auto moved = transition_session_state(peer, "welcome_received"); !moved) {
    log::warn(kProtocolLogTarget, "Failed to persist session confirmation after Welcome",
              {log::field("error", moved.error().display()), log::field("sender", peer)});
    return false;
  }
  const bool is_session = group_id.starts_with("session:");
  // Both need the confirmed session: first what was waiting to go to the peer, then what the peer
  // sent before this side could open it.
  flush_pending_messages(peer);
  drain_pending_decrypts(peer);
  emit_mls_telemetry_session(peer, group_id, protocol::MlsContext::Welcome);
  if (config_.encryption.enabled) {
    (void)send_key_package(peer, false);
    // A frame the peer can open under the new session is its proof that this side holds it; on
    // receipt, confirm_session_on_decrypt may confirm the peer's end.
    if (is_session) send_encrypted_confirmation(peer);
  }
  // Comes last, so the host hears of the session after the waiting messages were handled.
  // `initiated_by_local` is false because the session came from the peer's Welcome; the
  // decrypt-based confirmation reports true.
  deliver_event_quietly(ProtocolEvent::SecureSessionEstablished{.peer_id = std::string(peer),
                                                                .group_id = std::string(group_id),
                                                                .is_session = is_session,
                                                                .initiated_by_local = false});
  return true;
}

}  // namespace velkor::engine
