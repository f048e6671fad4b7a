// Every group ciphertext this device receives becomes one of eight
// outcomes here, each with its log line; a decrypted text becomes the
// fields of the received event, a rich payload unpacked.
#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "mls/manager/mls_manager.h"
#include "mls/manager/mls_message_codec.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/rich_payload.h"

namespace velkor::engine {

namespace log = platform::log;
using Outcome = GroupDecryptOutcome::Kind;
using MlsKind = mls::MlsError::Kind;

namespace {

// Fields other than the kind keep their defaults, so this suits outcomes that carry no data.
// Plaintext adds its bytes afterwards, and an unauthorized commit builds its outcome in full.
GroupDecryptOutcome outcome_of(Outcome kind) {
  GroupDecryptOutcome outcome;
  outcome.kind = kind;
  return outcome;
}

}  // namespace

// The result has two layers: a value holding bytes is a decrypted text, a value without bytes
// means the manager took the message in as group state, and an error is sorted by kind in the
// switch below. The ciphertext is taken by value and kept whole, because the branch for an unknown
// group has to look at it again after the decrypt attempt.
GroupDecryptOutcome Velkor::decrypt_group_payload(std::string_view group_id, Bytes ciphertext,
                                                  std::string_view sender) {
  // Declared outside the block so that the read guard is released before the result is sorted and
  // logged. The initial error is never read: a path that leaves the block without assigning a
  // result returns at once.
  std::expected<std::optional<Bytes>, mls::MlsError> result = std::unexpected(mls::MlsError{});
  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) {
      log::warn(kGroupMeshLogTarget, "MLS unavailable, dropping group message",
                {log::field("group_id", group_id), log::field("error", guard.error().display())});
      return outcome_of(Outcome::Dropped);
    }
    auto id = parse_group_id_owned(group_id);
    if (!id) {
      log::warn(kGroupMeshLogTarget, "Dropping group message with invalid group id",
                {log::field("group_id", group_id), log::field("error", id.error().display())});
      return outcome_of(Outcome::Dropped);
    }
    // Type and epoch are fixed here, not read from the ciphertext, so they say nothing about what
    // arrived. A commit or proposal passes through under the same Application label and shows
    // itself only by yielding no plaintext.
    const sealed::EncryptedMessage envelope{.group_id = std::move(*id),
                                            .message_type = sealed::MlsMessageType::Application,
                                            .epoch = 0,
                                            .ciphertext = ciphertext,
                                            .sender_id = std::string(sender),
                                            .timestamp_ms = clock_->now_unix_millis_u64()};
    result = (**guard)->decrypt_group_message(envelope, sender);
  }
  if (result) {
    if (*result) {
      GroupDecryptOutcome plaintext = outcome_of(Outcome::Plaintext);
      plaintext.plaintext = std::move(**result);
      return plaintext;
    }
    log::debug(kGroupMeshLogTarget,
               "MLS returned no plaintext (commit/proposal consumed), not an application message",
               {log::field("group_id", group_id)});
    return outcome_of(Outcome::Consumed);
  }
  const mls::MlsError& error = result.error();
  // The order of the first three cases matters, since they fall through. An error for an unknown
  // group whose bytes do decode as MLS goes on to the ratchet check and, if that does not apply,
  // ends as Retry with a warning.
  switch (error.kind) {
    case MlsKind::GroupNotFound:
      // Decoding tells apart two reasons for having no group: bytes that are not MLS at all, which
      // no later group state could open, and a real MLS message, which is worth keeping for
      // another try.
      if (!mls::decode_mls_message(ciphertext)) {
        log::debug(kGroupMeshLogTarget, "Group message payload is not MLS framing and no local group state exists",
                   {log::field("group_id", group_id)});
        return outcome_of(Outcome::NotMlsFraming);
      }
      [[fallthrough]];
    case MlsKind::Decryption:
      // Kept apart from Retry because the same bytes will not open later: the sender's ratchet has
      // moved on too far. Only a new seal of the content helps, so this is logged at debug level
      // and not as a failure.
      if (error.ratchet_behind) {
        log::debug(kGroupMeshLogTarget,
                   "Group message is behind its sender's out-of-order window; leaving it for a copy sealed anew",
                   {log::field("group_id", group_id), log::field("sender", sender),
                    log::field("error", error.display())});
        return outcome_of(Outcome::BehindWindow);
      }
      [[fallthrough]];
    case MlsKind::SessionDesync:
      log::warn(kGroupMeshLogTarget, "Failed to decrypt group message (may be out-of-order, buffering)",
                {log::field("group_id", group_id), log::field("error", error.display())});
      return outcome_of(Outcome::Retry);
    case MlsKind::CommitNotAuthorized:
      // The one outcome that hands details of the error to the caller: who made the commit and
      // whom it would have added or removed.
      return GroupDecryptOutcome{.kind = Outcome::UnauthorizedCommit,
                                 .plaintext = {},
                                 .committer = error.committer,
                                 .added = error.added,
                                 .removed = error.removed};
    // This case and the next two mean that the sender or a leaf failed an identity or role check.
    // They end as Rejected, distinct from Dropped, and are logged as errors.
    case MlsKind::LeafAddressMismatch:
      log::error(kGroupMeshLogTarget, "SECURITY: group leaf does not prove the identity it claims, rejecting group message",
                 {log::field("group_id", group_id), log::field("sender", sender), log::field("error", error.display())});
      return outcome_of(Outcome::Rejected);
    case MlsKind::UnsupportedSender:
      log::error(kGroupMeshLogTarget, "SECURITY: rejecting a group message from an unsupported sender role",
                 {log::field("group_id", group_id), log::field("sender", sender), log::field("error", error.display())});
      return outcome_of(Outcome::Rejected);
    case MlsKind::SenderIdentityMismatch:
      log::error(kGroupMeshLogTarget,
                 "SECURITY: wire sender does not match MLS-authenticated sender, rejecting group message",
                 {log::field("group_id", group_id), log::field("claimed", error.claimed),
                  log::field("authenticated", error.authenticated)});
      return outcome_of(Outcome::Rejected);
    // Error kinds not named above end here, so a kind newly added to MlsError is dropped without a
    // retry until it gets its own case.
    default:
      log::warn(kGroupMeshLogTarget, "Failed to decrypt group message",
                {log::field("group_id", group_id), log::field("error", error.display())});
      return outcome_of(Outcome::Dropped);
  }
}

// Tries the text as a rich payload first. When it is one, the payload's own forward info is used
// even if empty, and the forward_info argument is ignored; the argument counts only for plain
// text.
SurfacedGroupPayload surface_group_payload(std::string text, std::optional<core::ForwardInfo> forward_info,
                                           std::string_view sender) {
  if (auto rich = protocol::surface_rich_payload(text, sender)) {
    return SurfacedGroupPayload{
        .content = std::move(rich->text),
        .content_type = rich->content_type ? std::optional(std::string(core::content_type_name(*rich->content_type)))
                                           : std::nullopt,
        .media_metadata = std::move(rich->media_metadata),
        .forward_info = std::move(rich->forward_info)};
  }
  // Plain text goes through unchanged, with the content type left unset for the caller to settle.
  return SurfacedGroupPayload{.content = std::move(text),
                              .content_type = std::nullopt,
                              .media_metadata = std::nullopt,
                              .forward_info = std::move(forward_info)};
}

}  // namespace velkor::engine
