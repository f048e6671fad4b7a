// Member roles: an admin changes a member's role in the group's metadata
// and tells every other member with a role-change notice; a received
// notice is applied when its signed sender is an admin on this device and
// its target is in this device's roster.
#include <fmt/format.h>

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/management_payloads.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

// Changes a role in a fixed order: admin check, roster check, last-admin check, local write, then
// notices and the event. Every refusal returns before the write, so a refused call changes nothing
// and tells nobody.
std::expected<void, ProtocolError> Velkor::set_member_role(std::string_view group_id, std::string_view user_id,
                                                           mls::GroupRole role) {
  const std::string own = local_user_id_;
  auto admin = is_group_admin(group_id, own);
  // Two outcomes are kept apart: the admin status could not be determined (its error is passed
  // on), or it was determined and the caller is not an admin.
  if (!admin) return std::unexpected(std::move(admin.error()));
  if (!*admin) return std::unexpected(ProtocolError::permission_denied("Only admins can change roles"));

  // Membership is read from the roster, never from the member cache, which
  // the relay's unsigned notices may feed.
  const std::vector<std::string> members = report_unproven_group_leaves(group_id).value_or(std::vector<std::string>{});
  // A roster that could not be read became an empty list above, so the call is refused here as
  // well, with the same error as for a stranger.
  if (!holds_member(members, user_id)) {
    return std::unexpected(
        ProtocolError::invalid_state(fmt::format("User {} is not a member of group {}", user_id, group_id)));
  }

  {
    // One guard covers both the last-admin check and the write, and it ends with this block,
    // before any notice is sent.
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto id = parse_group_id_owned(group_id);
    if (!id) return std::unexpected(std::move(id.error()));
    mls::MlsManager& manager = ***guard;
    // Only a change to Member can cost the group an admin. With roles {ann: Admin, bob: Member},
    // setting ann to Member finds one admin and is refused, while setting bob to Member passes
    // because bob is no admin. With two admins the count is 2 and either may be demoted.
    if (role == mls::GroupRole::Member) {
      if (auto metadata = manager.group_metadata(id->text()); metadata && *metadata) {
        if ((*metadata)->is_admin(user_id) && count_admins((*metadata)->roles) <= 1) {
          return std::unexpected(ProtocolError::invalid_state("Cannot demote the last admin"));
        }
      }
    }
    // The write comes before the notices: if it fails, the call returns here and no member hears
    // of a role this device does not hold.
    if (auto stored = manager.set_member_role(id->text(), user_id, role); !stored) {
      return std::unexpected(protocol_error_from_mls(stored.error()));
    }
  }

  // Built once and sent unchanged to each member. The receiving handler below reports the
  // message's sender as the one who made the change, not the changed_by field written here.
  const std::string notice = std::string(group_mesh::kGroupRoleChangePrefix) +
                             group_mesh::GroupRoleChangePayload{.group_id = std::string(group_id),
                                                                .target_user_id = std::string(user_id),
                                                                .new_role = role,
                                                                .changed_by = own}
                                 .serialize();
  for (const std::string& member : members) {
    if (member == own) continue;
    // A failed send is logged and the loop goes on. The role is already stored, so the call still
    // succeeds and the other members are still told.
    if (auto sent = send_internal_message(member, notice, core::MessagePriority::High); !sent) {
      log::warn(kGroupMeshLogTarget, "Failed to send role change broadcast",
                {log::field("member", member), log::field("group_id", group_id),
                 log::field("error", sent.error().display())});
    }
  }
  emit_event(ProtocolEvent::GroupRoleChanged{.group_id = std::string(group_id),
                                             .user_id = std::string(user_id),
                                             .new_role = std::string(mls::group_role_name(role)),
                                             .changed_by = own});
  log::info(kGroupMeshLogTarget, "Changed member role",
            {log::field("group_id", group_id), log::field("target", user_id),
             log::field("role", mls::group_role_name(role))});
  return {};
}

// Applies a role change made on another device. Nothing is returned to the sender: a notice that
// fails a check is dropped and this device's roles stay as they were.
void Velkor::handle_group_role_change(std::string_view message_id, std::string_view sender,
                                      std::string_view payload_text) {
  auto payload = group_mesh::GroupRoleChangePayload::parse(payload_text);
  if (!payload) {
    log::warn(kGroupMeshLogTarget, "Failed to parse GroupRoleChange payload", {log::field("sender", sender)});
    return;
  }
  const std::string& group_id = payload->group_id;
  // Admission is asked for the message's sender, not for the name the payload gives, so a payload
  // cannot borrow an admin's name. An empty result ends the handling; the three texts word the
  // possible refusals.
  auto id = admit_admin_notice(message_id, sender, group_id,
                               {.verify_failed = "Failed to verify admin status for role change",
                                .not_admin = "SECURITY: Role change from non-admin, ignoring",
                                .invalid_id = "Dropping role change with invalid group id"});
  if (!id) return;
  // The same membership test as a local change: a notice that crossed the
  // target's removal must not give a role to someone outside the group.
  const std::vector<std::string> members = report_unproven_group_leaves(group_id).value_or(std::vector<std::string>{});
  // An unreadable roster counts as empty here too, so the notice is dropped rather than applied
  // unchecked.
  if (!holds_member(members, payload->target_user_id)) {
    log::warn(kGroupMeshLogTarget, "Dropping role change for a user who is not a member of the group",
              {log::field("sender", sender), log::field("group_id", group_id),
               log::field("target", payload->target_user_id)});
    return;
  }
  if (auto guard = lock_mls_read(mls_->manager); guard) {
    if (auto stored = (**guard)->set_member_role(id->text(), payload->target_user_id, payload->new_role); !stored) {
      log::warn(kGroupMeshLogTarget, "Failed to store role from incoming role change",
                {log::field("target", payload->target_user_id), log::field("error", stored.error().display())});
    }
  }
  // changed_by is the sender that passed admission above, not the payload's own claim.
  emit_event(ProtocolEvent::GroupRoleChanged{.group_id = group_id,
                                             .user_id = payload->target_user_id,
                                             .new_role = std::string(mls::group_role_name(payload->new_role)),
                                             .changed_by = std::string(sender)});
}

}  // namespace velkor::engine
