// Joining a group from an admin's invitation: the inbound
// "__GRP_MLS_WELCOME__" is checked, joined through MLS, its members'
// capabilities, roles, creator and name are learnt, a fresh key package
// goes back to the inviter, and what waited for the group is retried.
#include <algorithm>

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/bounded_base64.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/group_name.h"
#include "group_mesh/group_site.h"
#include "group_mesh/rename_order.h"
#include "group_mesh/welcome_payload.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Shown to the user when a join is refused for one of the two identity errors tested in the
// Welcome handler.
constexpr std::string_view kDeclinedInviteDetail =
    "Group invite declined: it carried an identity claim this device could not verify, so messages in this group "
    "could not be reliably attributed";

// The roles the Welcome may set here: MLS verified who joined, not who is
// admin, so only an inviter the Welcome's own roles name admin and that is
// in the joined roster is trusted with them, and only for its members.
std::map<std::string, mls::GroupRole, std::less<>> trusted_welcome_roles(
    const group_mesh::GroupMlsWelcomePayload& payload, std::string_view sender,
    const std::vector<std::string>& members) {
  // Starts empty, and an empty result means that no role is stored. The sender is judged first,
  // for the whole set; the entries are then filtered one by one.
  std::map<std::string, mls::GroupRole, std::less<>> roles;
  // A Welcome without roles is no cause for suspicion, so it leaves before the warning below.
  if (payload.member_roles.empty()) return roles;
  const auto sender_role = payload.member_roles.find(sender);
  // The lookup is tested against end before its role is read. With roles {ann: Admin, bob: Member,
  // cat: Admin} and a roster of ann and bob, a Welcome from bob yields nothing, while one from ann
  // yields the roles of ann and bob and leaves out cat.
  if (!holds_member(members, sender) || sender_role == payload.member_roles.end() ||
      sender_role->second != mls::GroupRole::Admin) {
    log::warn(kGroupMeshLogTarget,
              "SECURITY: Ignoring member roles from a Welcome whose sender is not an admin member of the joined group",
              {log::field("group_id", payload.group_id), log::field("sender", sender)});
    return roles;
  }
  for (const auto& [user, role] : payload.member_roles) {
    if (holds_member(members, user)) roles.emplace(user, role);
  }
  return roles;
}

}  // namespace

// Runs in three stages: checks that can drop the invitation, the MLS join, then filling in what
// this device knows of the group. Once the join has succeeded, later failures are logged and do
// not undo it.
void Velkor::handle_group_welcome(std::string_view message_id, std::string_view sender, std::string_view payload_text) {
  auto payload = group_mesh::GroupMlsWelcomePayload::parse(payload_text);
  if (!payload) {
    log::warn(kGroupMeshLogTarget, "Failed to parse GroupMlsWelcome payload", {log::field("sender", sender)});
    return;
  }
  const std::string& group_id = payload->group_id;
  log::info(kGroupMeshLogTarget, "Received mesh group Welcome", {log::field("group_id", group_id)});
  if (group_mesh_->seen_group_message_ids.contains(group_mesh::SeenGroupMessage::of(sender, message_id))) {
    log::debug(kGroupMeshLogTarget, "Duplicate Welcome message, skipping",
               {log::field("group_id", group_id), log::field("msg_id", message_id)});
    return;
  }
  // Noted before the join is tried, so a second delivery of the same message stops at the test
  // above whatever becomes of this one.
  note_seen_group_message_id(sender, message_id);
  // Catches an invitation under a new message id to a group already in the cache. It has to come
  // before the join, since a successful join deletes the group's stored metadata, including roles
  // and name.
  if (group_mesh_->group_members.contains(group_id)) {
    log::debug(kGroupMeshLogTarget, "Ignoring duplicate Welcome — already a member of this group",
               {log::field("group_id", group_id)});
    return;
  }
  // Decoded before the guard is taken, so malformed data is dropped without reaching MLS.
  auto welcome_data = group_mesh::decode_base64_bounded(payload->welcome_data);
  if (!welcome_data) {
    log::warn(kGroupMeshLogTarget, "Failed to decode welcome data",
              {log::field("group_id", group_id), log::field("error", welcome_data.error())});
    return;
  }

  // Holds a placeholder error until the block below assigns the outcome of the join, so that the
  // outcome can be handled after the guard is released.
  std::expected<mls::GroupRoster, mls::MlsError> joined = std::unexpected(mls::MlsError{});
  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) {
      log::warn(kGroupMeshLogTarget, "MLS unavailable, dropping group welcome",
                {log::field("group_id", group_id), log::field("error", guard.error().display())});
      return;
    }
    if (auto id = sealed::GroupId::create(group_id); !id) {
      log::warn(kGroupMeshLogTarget, "Dropping group welcome with invalid group id",
                {log::field("group_id", group_id), log::field("error", id.error().display())});
      return;
    }
    joined = (**guard)->process_group_welcome(mls::WelcomeMessage{.group_id = group_id,
                                                                   .welcome_data = std::move(*welcome_data),
                                                                   .inviter_id = std::string(sender),
                                                                   .group_name = payload->group_name,
                                                                   .timestamp_ms = clock_->now_unix_millis_u64()});
    // A record kept from an earlier membership of the group is not this
    // one's: the Welcome's claims alone fill it.
    if (joined) {
      // Has to run after the join and before the roles, creator and name are stored further down:
      // earlier, a failed join would lose the old record; later, the new values would be wiped. A
      // failure here is logged and the join stands.
      if (auto cleared = (**guard)->delete_group_metadata(group_id); !cleared) {
        log::warn(kGroupMeshLogTarget, "Failed to delete metadata kept from an earlier membership of the group",
                  {log::field("group_id", group_id), log::field("error", cleared.error().display())});
      }
    }
  }
  if (!joined) {
    const mls::MlsError& error = joined.error();
    log::warn(kGroupMeshLogTarget, "Failed to join mesh group",
              {log::field("group_id", group_id), log::field("error", error.display())});
    // These two kinds mean that a member's identity claim could not be accepted, so the user is
    // told why the invitation was declined. Other join errors are only logged.
    if (error.kind == mls::MlsError::Kind::LeafAddressMismatch || error.kind == mls::MlsError::Kind::UnsupportedSender) {
      emit_unproven_leaf_warning(group_id, sender, group_mesh::GroupSite::WelcomeDeclined, kDeclinedInviteDetail);
    }
    return;
  }
  // This is the roster MLS produced from the join, not a list claimed by the payload. The
  // capability and role claims below are checked against it.
  std::vector<std::string> members = std::move(joined->members);

  // Capability claims for users outside the joined roster are skipped, so an inviter cannot use a
  // Welcome to set them for strangers to the group.
  for (const auto& [user, versions] : payload->member_rich) {
    if (holds_member(members, user)) record_attested_rich_capability(user, versions);
  }
  for (const auto& [user, versions] : payload->member_data) {
    if (holds_member(members, user)) record_attested_data_capability(user, versions);
  }
  // From here the group counts as joined: another Welcome for it is ignored, and group sends take
  // their member list from this entry. The list is copied because the role check below still needs
  // it.
  group_mesh_->group_members.insert_or_assign(group_id, members);

  const std::optional<std::string> name = group_mesh::normalize_group_name(payload->group_name);
  // When the Welcome brings no usable name, no creator and no roles, there is nothing to store and
  // the guard is not taken.
  if (name || payload->created_by || !payload->member_roles.empty()) {
    const auto roles = trusted_welcome_roles(*payload, sender, members);
    if (auto guard = lock_mls_read(mls_->manager); guard) {
      mls::MlsManager& manager = ***guard;
      for (const auto& [user, role] : roles) {
        // Each role is stored on its own, so one failed write is logged and does not keep the
        // remaining roles, the creator or the name from being stored.
        if (auto stored = manager.set_member_role(group_id, user, role); !stored) {
          log::warn(kGroupMeshLogTarget, "Failed to store member role from welcome",
                    {log::field("user_id", user), log::field("error", stored.error().display())});
        }
      }
      if (payload->created_by) {
        if (auto stored = manager.set_group_creator(group_id, *payload->created_by); !stored) {
          log::warn(kGroupMeshLogTarget, "Failed to store group creator from welcome",
                    {log::field("creator", *payload->created_by), log::field("error", stored.error().display())});
        }
      }
      if (name) {
        // With the stamp of the rename that set it, so that a rename the
        // members put before it is refused here too.
        if (auto stored = manager.edit_group_metadata(group_id,
                                                      [&](mls::GroupMetadata& metadata) {
                                                        group_mesh::hold_group_name(metadata, *name,
                                                                                    payload->group_name_stamp);
                                                      });
            !stored) {
          log::warn(kGroupMeshLogTarget, "Failed to store group name from welcome",
                    {log::field("group_id", group_id), log::field("error", stored.error().display())});
        }
      }
    }
  }

  // Drops the entry of an earlier key package push to the inviter, so the send below starts
  // without one.
  if (auto pushed = mls_->key_package_pushes.find(sender); pushed != mls_->key_package_pushes.end()) {
    mls_->key_package_pushes.erase(pushed);
  }
  // A failure is logged at debug level only, because the join does not depend on it.
  if (auto sent = send_key_package(sender, false); !sent) {
    log::debug(kGroupMeshLogTarget,
               "Failed to send fresh key package to inviter after Welcome (will retry on discovery)",
               {log::field("inviter", sender), log::field("error", sent.error().display())});
  }
  offer_versions_on_contact(group_id, sender, "group_joined");
  // The join is reported as this user being added by the inviter. The name is the payload's own,
  // not the normalized one that was stored.
  emit_event(ProtocolEvent::GroupMemberAdded{.group_id = group_id,
                                             .user_id = local_user_id_,
                                             .added_by = std::string(sender),
                                             .group_name = payload->group_name,
                                             .authorized = std::nullopt});
  // Waiting commits go first: in MLS a commit moves the group to its next epoch, and a waiting
  // message may belong to an epoch that only those commits reach.
  drain_pending_commits(group_id);
  drain_pending_group_messages(group_id);
}

}  // namespace velkor::engine
