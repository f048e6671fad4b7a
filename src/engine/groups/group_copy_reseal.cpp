// Group copies sealed anew for their member. A member opens a sender's
// group frames only in the epoch they were sealed in, and only up to 32
// generations behind the newest of them it opened; a copy that waited for
// a member while later ones reached it (carried ahead by neighbours, or
// sent just before its return) would never open there. Its resend then
// encrypts the same content again at the sender's current generation, for
// that member alone and under the same message id, which the member takes
// as the same message. Such a copy leaves a gap in every other member's
// view of the sender's ratchet, so it spends the group's directed-frame
// budget; with the budget spent, or without the content at hand (a relay
// broadcast's per-member copy), the stored copy goes out as it is. So it
// does when a leaf joined the group since the message was first sealed:
// whoever carries or overhears the new seal must not be able to open what
// was sent before it joined. Where each copy's seal stands is kept from its
// send, so that noting what a link took loads no group state.
#include "delivery/outbox.h"
#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/bounded_base64.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/message_payload.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
using group_mesh::GroupMlsMessagePayload;

namespace {

// The payload of a "__GRP_MLS_MSG__" copy; none for any other frame.
std::optional<GroupMlsMessagePayload> group_copy_payload(const core::Message& message) {
  if (!message.content.starts_with(group_mesh::kGroupMessagePrefix)) return std::nullopt;
  auto payload =
      GroupMlsMessagePayload::parse(std::string_view(message.content).substr(group_mesh::kGroupMessagePrefix.size()));
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

}  // namespace

std::optional<mls::SessionSealing> Velkor::group_copy_sealing(const GroupMlsMessagePayload& payload) {
  auto ciphertext = group_mesh::decode_base64_bounded(payload.ciphertext);
  if (!ciphertext) return std::nullopt;
  auto guard = lock_mls_read(mls_->manager);
  if (!guard) return std::nullopt;
  auto sealing = (**guard)->sealing_in_group(payload.group_id, *ciphertext);
  if (!sealing) return std::nullopt;
  return std::move(*sealing);
}

void Velkor::note_released_group_copy(const core::Message& message) {
  if (const group_mesh::GroupCopySeal* kept = group_mesh_->copy_seals.find(message.id)) {
    group_mesh_->released_frames.note(kept->group_id, message.recipient, kept->epoch, kept->epoch_tag,
                                      kept->generation);
    return;
  }
  const std::optional<GroupMlsMessagePayload> payload = group_copy_payload(message);
  if (!payload) return;
  const std::optional<mls::SessionSealing> sealing = group_copy_sealing(*payload);
  if (!sealing) return;
  group_mesh_->released_frames.note(payload->group_id, message.recipient, payload->epoch, sealing->epoch_tag,
                                    sealing->generation);
}

bool Velkor::group_copy_unopenable(std::string_view member, const GroupMlsMessagePayload& payload) {
  // No position means another epoch (or a group gone, which sealing anew
  // finds too).
  const std::optional<mls::SessionSealing> sealing = group_copy_sealing(payload);
  return !sealing || group_mesh_->released_frames.behind_window(payload.group_id, member, sealing->epoch_tag,
                                                                sealing->generation, sealing->window);
}

std::optional<bool> Velkor::group_copy_opens(const core::Message& message) {
  const std::optional<GroupMlsMessagePayload> payload = group_copy_payload(message);
  if (!payload) return std::nullopt;
  return !group_copy_unopenable(message.recipient, *payload);
}

bool Velkor::reseal_group_copy(core::Message& message, std::optional<protocol::TransportType> link,
                               bool taken_unanswered) {
  std::optional<GroupMlsMessagePayload> payload = group_copy_payload(message);
  if (!payload) return false;
  if ((group_copy_unopenable(message.recipient, *payload) || taken_unanswered) &&
      link_takes_frames_for(message.recipient, link)) {
    seal_group_copy_anew(message, std::move(*payload));
  }
  return true;
}

void Velkor::seal_group_copy_anew(core::Message& message, GroupMlsMessagePayload payload) {
  const delivery::ResendRecord* source = outbox_->resend_record_for(message.id);
  if (source == nullptr) return;
  auto roster = read_group_roster(mls_->manager, payload.group_id);
  // A member no longer in the group could not open a new seal either.
  if (!roster || !holds_member(roster->members, message.recipient)) return;
  if (group_mesh::directed_frame_budget_spent(*group_mesh_, payload.group_id, roster->epoch)) {
    log::debug(kGroupMeshLogTarget,
               "Group copy left as it is: the group's budget of frames to one member is spent until its next "
               "whole-roster send",
               {log::field("group_id", payload.group_id), log::field("message_id", message.id.to_string())});
    return;
  }
  const auto stored_ciphertext = group_mesh::decode_base64_bounded(payload.ciphertext);
  if (!stored_ciphertext) return;
  // Who could open the message when it was first sealed; not known for a
  // copy not kept (sent before a restart).
  const group_mesh::GroupCopySeal* kept = group_mesh_->copy_seals.find(message.id);
  std::shared_ptr<const std::vector<Bytes>> readers = kept != nullptr ? kept->readers : nullptr;
  std::expected<std::optional<mls::GroupSeal>, mls::MlsError> sealed = std::unexpected(mls::MlsError{});
  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) return;
    sealed = (**guard)->seal_group_message_anew(payload.group_id, as_bytes(source->plaintext), *stored_ciphertext,
                                                readers.get());
  }
  if (!sealed) {
    log::debug(kGroupMeshLogTarget, "Could not seal a group copy anew, sending the stored one",
               {log::field("group_id", payload.group_id), log::field("message_id", message.id.to_string()),
                log::field("error", sealed.error().display())});
    return;
  }
  if (!*sealed) {
    log::debug(kGroupMeshLogTarget,
               "Group copy left as it is: a member joined the group since its message was first sealed, or who "
               "could open it then is not known",
               {log::field("group_id", payload.group_id), log::field("message_id", message.id.to_string())});
    return;
  }
  mls::GroupSeal& seal = **sealed;
  group_mesh::record_group_frame_sent(*group_mesh_, payload.group_id, seal.message.epoch, false);
  payload.ciphertext = platform::codec::base64_standard(seal.message.ciphertext);
  payload.epoch = seal.message.epoch;
  std::string stored =
      std::exchange(message.content, std::string(group_mesh::kGroupMessagePrefix) + payload.serialize());
  if (auto signed_copy = sign_control_message(message); !signed_copy) {
    message.content = std::move(stored);
    log::warn(kGroupMeshLogTarget, "Could not sign a group copy sealed anew, sending the stored one",
              {log::field("message_id", message.id.to_string()), log::field("error", signed_copy.error().display())});
    return;
  }
  group_mesh_->copy_seals.keep(message.id, group_mesh::copy_seal_of(payload.group_id, seal, std::move(readers)));
  log::debug(kGroupMeshLogTarget, "Sealed a group copy anew for its member",
             {log::field("group_id", payload.group_id), log::field("message_id", message.id.to_string()),
              log::field("member", message.recipient), log::field("epoch", payload.epoch)});
}

}  // namespace velkor::engine
