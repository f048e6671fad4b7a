// Removing a member: an admin commits the removal of the member's leaves
// and applies it, brings roles and the member cache up to date (promoting
// a new admin when the last one went), then sends the commit to every
// remaining member, the removal notice to the removed one, tells the host
// and registers the group with the relay again.

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/commit_payload.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/relay_notice_payloads.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

// Removes a member on behalf of a local admin and then tells everyone concerned. All refusals by
// rule come before the MLS removal, because that step moves the local group ahead and the steps
// after it only follow up. Roles are then cleaned, a new admin is promoted if needed, and the same
// commit goes to each remaining member. Failures in the role cleanup, the sends and the relay
// registration do not undo the removal or change the result.
std::expected<void, ProtocolError> Velkor::remove_group_members(std::string_view group_id, std::string_view member) {
  const std::string own = local_user_id_;
  {
    auto metadata = read_group_metadata(mls_->manager, group_id);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    if (!*metadata || !metadata_names_admin(**metadata, own)) {
      return std::unexpected(ProtocolError::permission_denied("Only admins can remove members"));
    }
    // An admin taking itself out while at least two others are cached.
    if ((*metadata)->is_admin(member) && count_admins((*metadata)->roles) <= 1) {
      // The cached size still includes the member to be removed. With three cached, two would stay
      // behind without an admin, so the removal is refused; with two cached it goes ahead. A group
      // that is not cached is not held back by this rule.
      auto cached = group_mesh_->group_members.find(group_id);
      if (cached != group_mesh_->group_members.end() && cached->second.size() >= 3) {
        return std::unexpected(ProtocolError::invalid_state(
            "Cannot remove the last admin while other members remain. Promote another member to admin first."));
      }
    }
  }
  // The MLS removal moves the local group an epoch ahead: without a running
  // engine no member would get the commit.
  if (run_state() != LifecycleState::Running) return std::unexpected(ProtocolError::not_started());

  // Declared outside the block because the epoch and ciphertext are needed long after the guard is
  // released. The block ends the lock before the network sends and before it is taken again for
  // the role cleanup.
  std::expected<sealed::EncryptedMessage, mls::MlsError> commit = std::unexpected(mls::MlsError{});
  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto id = parse_group_id_owned(group_id);
    if (!id) return std::unexpected(std::move(id.error()));
    commit = (**guard)->remove_member(id->text(), member);
  }
  if (!commit) return std::unexpected(protocol_error_from_mls(commit.error()));
  // Recorded directly after the removal and before the next step that can return early, so the
  // lineage knows the commit this device applied even if a later step fails.
  group_mesh_->commit_lineage.note_applied(group_id, commit->epoch, commit->ciphertext);

  // Asked for after the removal, so that promotion, the sends and the relay registration all work
  // from one list of those who stay.
  auto remaining = report_unproven_group_leaves(group_id);
  if (!remaining) return std::unexpected(std::move(remaining.error()));

  // Cleaning up the role is best effort. The member has already left the MLS group, so a failed
  // lock or id is passed over and a failed role removal is only logged.
  if (auto guard = lock_mls_read(mls_->manager); guard) {
    if (auto id = parse_group_id_owned(group_id); id) {
      if (auto cleared = (**guard)->remove_member_role(id->text(), member); !cleared) {
        log::warn(kGroupMeshLogTarget, "Failed to clean up role metadata for removed member",
                  {log::field("member", member), log::field("error", cleared.error().display())});
      }
    }
  }
  // Must follow the role cleanup: before it, the metadata could still count the removed member as
  // an admin.
  auto_promote_admin(group_id, *remaining);

  // Built once, because each recipient gets the same commit. The ciphertext is bytes and the
  // message is text, hence the base64.
  const std::string content = std::string(group_mesh::kGroupCommitPrefix) +
                              group_mesh::GroupMlsCommitPayload{
                                  .group_id = std::string(group_id),
                                  .commit_type = group_mesh::CommitType::Remove,
                                  .ciphertext = platform::codec::base64_standard(commit->ciphertext),
                                  .epoch = commit->epoch,
                                  .affected_member = std::string(member),
                                  .role = std::nullopt,
                                  .affected_member_rich = std::nullopt,
                                  .affected_member_data = std::nullopt}
                                  .serialize();
  std::vector<std::string> retry;
  for (const std::string& recipient : *remaining) {
    // This device already applied the commit when it made the removal.
    if (recipient == own) continue;
    if (auto sent = send_internal_message(recipient, content, core::MessagePriority::High); !sent) {
      log::warn(kGroupMeshLogTarget, "Failed to send commit to group member during remove",
                {log::field("group_id", group_id), log::field("member", recipient),
                 log::field("error", sent.error().display())});
      // Collected instead of repeated on the spot, so that each member gets a first try before
      // anyone gets a second. If b fails among a, b and c, the order is a, b, c, b.
      retry.push_back(recipient);
    }
  }
  // One more try per member, with the result ignored; a member that misses both stays in the epoch
  // before the removal until the commit reaches it some other way.
  for (const std::string& recipient : retry) (void)send_internal_message(recipient, content, core::MessagePriority::High);

  const std::string notice =
      std::string(group_mesh::kGroupMemberRemovedPrefix) +
      group_mesh::GroupMemberRemovedPayload{.group_id = std::string(group_id), .user_id = std::string(member),
                                            .removed_by = own}
          .serialize();
  // The removed member is not in the remaining list and gets this notice in place of the commit.
  // The removal stands even if the notice cannot be sent.
  if (auto sent = send_internal_message(member, notice, core::MessagePriority::High); !sent) {
    log::warn(kGroupMeshLogTarget, "Failed to send removal notification to removed member",
              {log::field("group_id", group_id), log::field("member", member),
               log::field("error", sent.error().display())});
  }
  // Marked as authorized because the admin test at the top passed for this device, which is also
  // the one named in removed_by.
  emit_event(ProtocolEvent::GroupMemberRemoved{
      .group_id = std::string(group_id), .user_id = std::string(member), .removed_by = own, .authorized = true});
  (void)register_group_with_relay(group_id, std::nullopt, *remaining);
  log::info(kGroupMeshLogTarget, "Removed member from group",
            {log::field("group_id", group_id), log::field("member", member)});
  // Success means that the removal is in force locally, not that each member has received the
  // commit.
  return {};
}

}  // namespace velkor::engine
