// The removal notice "__GROUP_MEMBER_REMOVED__": an admin's engine sends it
// to the member it removed, and the relay may send it too. Only a signed
// notice whose sender is an admin here changes anything: the member leaves
// the cached list, or, when the notice names this device, the group is
// dropped here with its metadata. An unsigned one (anyone can claim its
// sender) at most ends the group's relay sync.
#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/relay_notice_payloads.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

// Acts on removal notices and ends a group's relay sync. handle_group_member_removed_notice parses
// the notice, then tests the signature, the sender's admin standing and whether this device is the
// one named, returning at the first check that fails; the member list and the MLS group change
// only after all of them. end_relay_sync erases the group from both relay maps and raises its
// event only if one of them held it, so a second call for the same group is silent.
void Velkor::end_relay_sync(std::string_view group_id, std::string_view reason) {
  group_mesh::GroupMeshState& state = *group_mesh_;
  bool known = false;
  if (auto found = state.relay_synced_groups.find(group_id); found != state.relay_synced_groups.end()) {
    state.relay_synced_groups.erase(found);
    known = true;
  }
  if (auto found = state.relay_registrations.find(group_id); found != state.relay_registrations.end()) {
    state.relay_registrations.erase(found);
    known = true;
  }
  if (known) emit_event(group_relay_sync_changed_event(std::string(group_id), false, std::string(reason)));
}

void Velkor::handle_group_member_removed_notice(std::string_view sender, std::string_view payload_text,
                                                bool signature_verified) {
  auto payload = group_mesh::GroupMemberRemovedPayload::parse(payload_text);
  if (!payload) {
    log::warn(kDispatchLogTarget, "Failed to parse GroupMemberRemoved payload");
    return;
  }
  const std::string& group_id = payload->group_id;
  const bool names_us = payload->user_id == local_user_id_;
  log::info(kDispatchLogTarget, "Group member removed",
            {log::field("group_id", group_id), log::field("user_id", payload->user_id)});
  // Tested before the admin lookup, because without a signature the sender is only a claim and its
  // admin standing would prove nothing.
  if (!signature_verified) {
    if (names_us) {
      log::error(kDispatchLogTarget, "SECURITY: Unsigned group removal notification, ending relay sync only",
                 {log::field("sender", sender), log::field("group_id", group_id)});
      // The MLS group, its metadata and the cached members stay as they are on this path.
      end_relay_sync(group_id, "removed");
    } else {
      log::error(kDispatchLogTarget, "SECURITY: Unsigned group member-removal notification, ignoring",
                 {log::field("sender", sender), log::field("group_id", group_id)});
    }
    return;
  }
  // The lookup has three results: an error, not an admin, or an admin. An error is refused just
  // like a non-admin, so a group whose admins cannot be read loses nobody through a notice.
  auto admin = is_group_admin(group_id, sender);
  if (!admin) {
    log::warn(kDispatchLogTarget,
              names_us ? "Failed to verify admin status for removal notification"
                       : "Failed to verify admin status for member-removal notification",
              {log::field("sender", sender), log::field("group_id", group_id),
               log::field("error", admin.error().display())});
    return;
  }
  if (!*admin) {
    if (names_us) {
      log::error(kDispatchLogTarget, "SECURITY: Group removal notification from non-admin sender, ignoring",
                 {log::field("sender", sender), log::field("group_id", group_id)});
    } else {
      log::error(kDispatchLogTarget, "SECURITY: Group member-removal from non-admin sender, ignoring",
                 {log::field("sender", sender), log::field("group_id", group_id),
                  log::field("removed", payload->user_id)});
    }
    return;
  }
  if (names_us) {
    log::info(kDispatchLogTarget, "We were removed from the group — cleaning up local state",
              {log::field("group_id", group_id)});
    // Deleting the MLS group is best effort: without the lock or a parsable id it is skipped, and
    // forget_local_group still runs. The guard lives only in this block, so the lock is released
    // before that call and before the event is raised.
    if (auto guard = lock_mls_read(mls_->manager); guard) {
      if (auto id = parse_group_id_owned(group_id); id) {
        if (auto left = delete_local_group(***guard, *id); !left) {
          log::debug(kDispatchLogTarget, "MLS leave_group cleanup after removal (may already be gone)",
                     {log::field("group_id", group_id), log::field("error", left.error().display())});
        }
      }
    }
    forget_local_group(group_id, "removed");
  } else if (auto cached = group_mesh_->group_members.find(group_id); cached != group_mesh_->group_members.end()) {
    // Only the cached list is edited here, not the MLS group. An id that is not in the list
    // changes nothing, and a group without a cached list stays without one.
    std::erase(cached->second, payload->user_id);
  }
  // Raised after the local state has changed, for both kinds of notice. authorized can be the
  // constant true because this point is reached only with a verified signature and an admin
  // sender.
  emit_event(ProtocolEvent::GroupMemberRemoved{.group_id = group_id,
                                               .user_id = payload->user_id,
                                               .removed_by = payload->removed_by,
                                               .authorized = true});
}

}  // namespace velkor::engine
