// Applying one received commit: the MLS merge under the manager's commit
// enforcement, then the membership change it made (derived from the
// rosters before and after) judged against the committer's admin rights,
// the claims an authorised add carries stored, one event per member, and
// the held name's rename passed on to members added.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/bounded_base64.h"
#include "group_mesh/commit_payload.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/group_site.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;
using group_mesh::CommitType;
using MlsKind = mls::MlsError::Kind;

namespace {

// Takes a received commit from payload text to finished bookkeeping. process_group_commit decodes
// it, reads the roster, merges the commit and compares the roster afterwards; the differences
// drive the authorisation verdict, stored roles and capabilities, events and admin succession. A
// merge that fails is either dropped for good or handed back as Deferred for another try. When the
// commit removes this device, the group's local state is torn down instead. The MLS read lock is
// taken afresh for each short stretch of manager work and is not held while events go out.
constexpr std::string_view kRefusedCommitDetail =
    "Group membership change refused: it carried an identity claim this device could not verify, so messages in "
    "this group could not be reliably attributed";

// Takes the roster by value so that the member strings can be moved out of it instead of copied.
std::set<std::string> roster_member_set(mls::GroupRoster roster) {
  return std::set<std::string>(std::make_move_iterator(roster.members.begin()),
                               std::make_move_iterator(roster.members.end()));
}

// The members of `from` that `without` lacks, sorted bytewise.
template <typename From, typename Without>
std::vector<std::string> difference(const From& from, const Without& without) {
  std::vector<std::string> out;
  for (const std::string& member : from) {
    // A linear search, so that either argument may be a vector or a set; the cost is the product
    // of the two sizes.
    if (std::find(without.begin(), without.end(), member) == without.end()) out.push_back(member);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Decides between dropping and retrying: a kind listed here is given up on, and a kind that is not
// listed counts as retriable, so a newly added error kind is deferred unless it is put in this
// list.
bool is_permanent(MlsKind kind) {
  return kind == MlsKind::Storage || kind == MlsKind::Deserialization || kind == MlsKind::InvalidMessage ||
         kind == MlsKind::LeafAddressMismatch || kind == MlsKind::UnsupportedSender ||
         kind == MlsKind::SenderIdentityMismatch;
}

}  // namespace

// Judges a change that has already been merged, so a refusal reports it and marks the events but
// does not undo it. An admin whose claim does not match is still returned as admin, only not
// authorised, and the report then gives the mismatch as its reason.
CommitAuthorization Velkor::authorize_commit_delta(std::string_view group_id, std::string_view sender,
                                                   const std::vector<std::string>& added,
                                                   const std::vector<std::string>& removed, bool matched) {
  // A failed lookup counts as not being an admin.
  const bool sender_is_admin = is_group_admin(group_id, sender).value_or(false);
  if (sender_is_admin && matched) return {.sender_is_admin = true, .authorized = true};
  report_unauthorized_membership_change(group_id, sender, added, removed,
                                        sender_is_admin ? "affected_member_mismatch" : "sender_not_admin", false);
  return {.sender_is_admin = sender_is_admin, .authorized = false};
}

// A default outcome is returned when the commit is dropped and also when it removed this device.
// Deferred asks for another try later, and Applied means the merge went through, even if the
// membership change was judged unauthorised.
GroupCommitOutcome Velkor::process_group_commit(std::string_view sender, std::string_view payload_text) {
  auto payload = group_mesh::GroupMlsCommitPayload::parse(payload_text);
  if (!payload) {
    log::warn(kGroupMeshLogTarget, "Failed to parse GroupMlsCommit payload", {log::field("sender", sender)});
    return {};
  }
  const std::string group_id = payload->group_id;
  log::info(kGroupMeshLogTarget, "Received mesh group Commit",
            {log::field("group_id", group_id),
             log::field("commit_type", group_mesh::commit_type_name(payload->commit_type))});
  if (payload->ciphertext.empty()) {
    log::warn(kGroupMeshLogTarget, "Received Commit with empty ciphertext, cannot advance MLS epoch",
              {log::field("group_id", group_id)});
    return {};
  }
  // The decoded bytes are kept for the whole method: the envelope gets a copy, and the lineage
  // later identifies the commit by these same bytes.
  auto commit_bytes = group_mesh::decode_base64_bounded(payload->ciphertext);
  if (!commit_bytes) {
    log::warn(kGroupMeshLogTarget, "Failed to decode commit ciphertext",
              {log::field("group_id", group_id), log::field("error", commit_bytes.error())});
    return {};
  }

  // Unset means the roster could not be read and no change will be derived; an empty set means the
  // read worked but found no roster for the group.
  std::optional<std::set<std::string>> before;
  bool self_removed = false;
  std::expected<std::optional<Bytes>, mls::MlsError> merged = std::unexpected(mls::MlsError{});
  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) {
      log::warn(kGroupMeshLogTarget, "MLS unavailable, dropping group commit",
                {log::field("group_id", group_id), log::field("error", guard.error().display())});
      return {};
    }
    auto id = parse_group_id_owned(group_id);
    if (!id) {
      log::warn(kGroupMeshLogTarget, "Rejecting group commit with invalid group id",
                {log::field("group_id", group_id), log::field("error", id.error().display())});
      return {};
    }
    mls::MlsManager& manager = ***guard;
    // Has to be read before the merge, which replaces the roster, and under the same guard. A
    // failure here is logged and does not stop the commit from being merged.
    if (auto roster = manager.group_roster(id->text()); !roster) {
      log::warn(kGroupMeshLogTarget,
                "Failed to read pre-commit roster — this commit's membership delta will not be derived or judged",
                {log::field("group_id", group_id), log::field("error", roster.error().display())});
    } else {
      before = *roster ? roster_member_set(std::move(**roster)) : std::set<std::string>{};
    }
    // The sender comes from the caller and the time from this device's clock, while epoch and
    // ciphertext come from the payload. id is moved from here and must not be used afterwards.
    const sealed::EncryptedMessage envelope{.group_id = std::move(*id),
                                            .message_type = sealed::MlsMessageType::Commit,
                                            .epoch = payload->epoch,
                                            .ciphertext = *commit_bytes,
                                            .sender_id = std::string(sender),
                                            .timestamp_ms = clock_->now_unix_millis_u64()};
    // self_removed is filled in by the call and is read only once the merge is known to have
    // succeeded.
    merged = manager.decrypt_group_message(envelope, sender, &self_removed);
  }

  if (!merged) {
    const mls::MlsError& error = merged.error();
    // There is no merged roster to compare in this case, so the committer and the change are taken
    // from the error itself. The final argument is true here and false in authorize_commit_delta,
    // which reports changes that were merged.
    if (error.kind == MlsKind::CommitNotAuthorized) {
      report_unauthorized_membership_change(group_id, error.committer, error.added, error.removed,
                                            "sender_not_admin", true);
      return {};
    }
    if (is_permanent(error.kind)) {
      log::error(kGroupMeshLogTarget, "Permanently failed to process group commit (not retriable)",
                 {log::field("group_id", group_id), log::field("epoch", payload->epoch),
                  log::field("error", error.display())});
      // Of the permanent failures, only these two raise the warning that tells the user about an
      // unverifiable identity claim; the others are just logged.
      if (error.kind == MlsKind::LeafAddressMismatch || error.kind == MlsKind::UnsupportedSender) {
        emit_unproven_leaf_warning(group_id, sender, group_mesh::GroupSite::CommitRefused, kRefusedCommitDetail);
      }
      return {};
    }
    // Checked before deferring, since a copy of a commit that already took effect here fails to
    // merge again and would otherwise be kept for retries. Group, epoch and bytes together
    // identify it.
    if (group_mesh_->commit_lineage.place(group_id, payload->epoch, *commit_bytes) ==
        group_mesh::CommitPlace::AppliedHere) {
      log::debug(kGroupMeshLogTarget, "Dropping a copy of a commit already applied",
                 {log::field("group_id", group_id), log::field("epoch", payload->epoch)});
      return {};
    }
    log::error(kGroupMeshLogTarget, "Failed to process group commit (may be out-of-order, buffering)",
               {log::field("group_id", group_id), log::field("epoch", payload->epoch),
                log::field("error", error.display())});
    // The one path that asks for a retry; nothing has been recorded in the lineage, so a later
    // attempt starts afresh.
    return {.kind = GroupCommitOutcome::Kind::Deferred, .group_id = group_id};
  }

  // The claim about the affected member, checked against a delta.
  const auto claim_matches = [&](const std::vector<std::string>& added, const std::vector<std::string>& removed) {
    // A commit that names nobody has nothing to contradict, and for a key update the named member
    // is not looked at.
    if (!payload->affected_member || payload->commit_type == CommitType::KeyUpdate) return true;
    if (added.empty() && removed.empty()) return true;
    // An Add is checked against the members added and the remaining types against those removed.
    // An Add naming bob when the rosters show only carol added gives false, which makes the change
    // unauthorised even from an admin.
    const auto& changed = payload->commit_type == CommitType::Add ? added : removed;
    if (holds_member(changed, *payload->affected_member)) return true;
    log::error(kGroupMeshLogTarget,
               "SECURITY: Commit affected_member does not match actual MLS state delta — possible forgery",
               {log::field("group_id", group_id), log::field("sender", sender),
                log::field("claimed", *payload->affected_member), log::field("actual_added", id_list(added)),
                log::field("actual_removed", id_list(removed))});
    return false;
  };

  if (self_removed) {
    // The merged commit took this device out of the group: only then is the
    // local state torn down.
    log::info(kGroupMeshLogTarget, "Received remove-commit targeting us — cleaning up local state",
              {log::field("group_id", group_id)});
    // The change is written out by hand, because this path does not read the roster again after
    // the merge.
    const std::vector<std::string> removed{local_user_id_};
    const bool matched = claim_matches({}, removed);
    // Judged before the teardown below, while the group's local state still exists to answer
    // whether the sender is an admin.
    const CommitAuthorization authorization = authorize_commit_delta(group_id, sender, {}, removed, matched);
    // Deletion is best effort: without the lock or a valid id it is skipped, its result is
    // discarded, and the bookkeeping is forgotten either way.
    if (auto guard = lock_mls_read(mls_->manager); guard) {
      if (auto id = parse_group_id_owned(group_id); id) (void)delete_local_group(***guard, *id);
    }
    forget_local_group(group_id, "removed");
    // Sent even when the removal was not authorised, since this device is out of the group
    // regardless; the flag carries the verdict.
    emit_event(ProtocolEvent::GroupMemberRemoved{.group_id = group_id,
                                                 .user_id = local_user_id_,
                                                 .removed_by = std::string(sender),
                                                 .authorized = authorization.authorized});
    return {};
  }

  group_mesh::CommitLineage& lineage = group_mesh_->commit_lineage;
  // Recorded only after a successful merge, which is what lets a later copy of this commit be told
  // apart from one that arrived out of order.
  lineage.note_applied(group_id, payload->epoch, *commit_bytes);
  // The sender's commit merged into this device's state, so the sender stands on the same branch.
  lineage.note_same_branch(group_id, sender);
  std::optional<std::vector<std::string>> after;
  // Besides reporting unproven leaves, this call supplies the roster after the merge. If it fails,
  // the commit still counts as applied, but nothing is derived from it.
  if (auto refreshed = report_unproven_group_leaves(group_id); refreshed) {
    after = std::move(*refreshed);
  } else {
    log::warn(kGroupMeshLogTarget,
              "Failed to refresh post-commit roster — this commit's membership delta will not be derived or judged",
              {log::field("group_id", group_id), log::field("error", refreshed.error().display())});
  }
  // Both rosters are needed. If either is missing, roles, capabilities, membership events and
  // admin succession are all skipped.
  if (before && after) {
    // With {a, b, c} before and {b, c, d} after, added is {d} and removed is {a}.
    const std::vector<std::string> added = difference(*after, *before);
    const std::vector<std::string> removed = difference(*before, *after);
    const bool matched = claim_matches(added, removed);
    // Stays unset only when nobody was added or removed, and in that case neither loop below runs,
    // so the events always carry a verdict.
    std::optional<bool> authorized;
    bool admin_adds = false;
    if (!added.empty() || !removed.empty()) {
      const CommitAuthorization authorization = authorize_commit_delta(group_id, sender, added, removed, matched);
      authorized = authorization.authorized;
      admin_adds = authorization.sender_is_admin && !added.empty();
    }
    for (const std::string& member : added) {
      // A member added by this commit starts out on the branch that the commit created.
      lineage.note_same_branch(group_id, member);
      // The payload describes one member. If a commit adds dave and erin and names dave, the role
      // and capabilities apply to dave alone, while both get an event.
      const bool claimed = payload->affected_member && *payload->affected_member == member;
      if (claimed && payload->role) {
        // The role is the sender's word, so it is stored only when an admin made the add. Ignoring
        // it, or failing to store it, does not hold back the event.
        if (!admin_adds) {
          log::warn(kGroupMeshLogTarget, "Ignoring role from commit: sender is not admin",
                    {log::field("sender", sender), log::field("group_id", group_id)});
        } else if (auto guard = lock_mls_read(mls_->manager); guard) {
          if (auto stored = (**guard)->set_member_role(group_id, member, *payload->role); !stored) {
            log::warn(kGroupMeshLogTarget, "Failed to store member role from commit",
                      {log::field("user_id", member), log::field("error", stored.error().display())});
          }
        }
      }
      // Each capability is optional, and one that is absent records nothing rather than a denial.
      if (claimed && admin_adds) {
        if (payload->affected_member_rich) record_attested_rich_capability(member, *payload->affected_member_rich);
        if (payload->affected_member_data) record_attested_data_capability(member, *payload->affected_member_data);
      }
      emit_event(ProtocolEvent::GroupMemberAdded{.group_id = group_id,
                                                 .user_id = member,
                                                 .added_by = std::string(sender),
                                                 .group_name = std::nullopt,
                                                 .authorized = authorized});
    }
    if (!added.empty()) share_own_rename(group_id, added);
    for (const std::string& member : removed) {
      // The guard lives only as long as this if statement, so the lock is released before the
      // event below is emitted. Failing to clear the role does not stop the rest of the removal.
      if (auto guard = lock_mls_read(mls_->manager); guard) {
        if (auto cleared = (**guard)->remove_member_role(group_id, member); !cleared) {
          log::warn(kGroupMeshLogTarget, "Failed to clean up role metadata for removed member",
                    {log::field("user_id", member), log::field("error", cleared.error().display())});
        }
      }
      emit_event(ProtocolEvent::GroupMemberRemoved{.group_id = group_id,
                                                   .user_id = member,
                                                   .removed_by = std::string(sender),
                                                   .authorized = authorized});
      // Whoever was to handle this member's leaving has nothing left to do once the member is
      // gone. Elections are keyed by group and member, so others in the group are untouched.
      group_mesh_->leave_elections.erase({group_id, member});
    }
    // Comes after the loop so that the roles of removed members are already cleared when the check
    // for a remaining admin is made. With no cached member list the candidates are empty and no
    // one is promoted.
    if (!removed.empty()) {
      auto cached = group_mesh_->group_members.find(group_id);
      auto_promote_admin(group_id, cached == group_mesh_->group_members.end() ? std::vector<std::string>{}
                                                                             : cached->second);
    }
  }
  // Outside the roster comparison on purpose of order: a merged key update clears the fork record
  // even when one of the rosters could not be read.
  if (payload->commit_type == CommitType::KeyUpdate) {
    if (auto record = group_mesh_->epoch_fork_records.find(group_id); record != group_mesh_->epoch_fork_records.end()) {
      group_mesh_->epoch_fork_records.erase(record);
    }
  }
  return {.kind = GroupCommitOutcome::Kind::Applied, .group_id = group_id};
}

// Gives the group an admin when its metadata shows none. The role is written through the local
// manager and nothing is sent from here, so devices arrive at the same admin by applying the same
// rule to the same candidates.
void Velkor::auto_promote_admin(std::string_view group_id, std::vector<std::string> candidates) {
  if (candidates.empty()) return;
  auto guard = lock_mls_read(mls_->manager);
  if (!guard) return;
  auto id = parse_group_id_owned(group_id);
  if (!id) return;
  mls::MlsManager& manager = ***guard;
  auto metadata = manager.group_metadata(id->text());
  // An unreadable or absent metadata record is treated like an existing admin: nothing is changed
  // unless the lack of one is certain.
  if (!metadata || !*metadata || (*metadata)->has_admin()) return;
  // The smallest id bytewise, whatever the order of the list: carol and bob give bob. The early
  // return on an empty list is what makes the dereference valid.
  const std::string chosen = *std::min_element(candidates.begin(), candidates.end());
  if (auto stored = manager.set_member_role(id->text(), chosen, mls::GroupRole::Admin); stored) {
    log::info(kGroupMeshLogTarget, "Auto-promoted member to admin after last admin was removed",
              {log::field("user_id", chosen), log::field("group_id", group_id)});
  } else {
    log::warn(kGroupMeshLogTarget, "Failed to auto-promote member to admin",
              {log::field("user_id", chosen), log::field("error", stored.error().display())});
  }
}

// Drops the bookkeeping kept beside the MLS group and ends its relay sync with the given reason;
// the MLS state itself is deleted separately by the caller. group_id is a view that is read down
// to the last line, so it must not point into an entry erased here. Groups that have no entry in a
// table are simply passed over.
void Velkor::forget_local_group(std::string_view group_id, std::string_view relay_reason) {
  group_mesh::GroupMeshState& state = *group_mesh_;
  if (auto found = state.group_members.find(group_id); found != state.group_members.end()) {
    state.group_members.erase(found);
  }
  if (auto found = state.directed_frame_counters.find(group_id); found != state.directed_frame_counters.end()) {
    state.directed_frame_counters.erase(found);
  }
  state.released_frames.forget(group_id);
  state.copy_seals.forget_group(group_id);
  end_relay_sync(group_id, relay_reason);
  // Messages and commits still waiting for this group are discarded, so they are not tried again
  // after the group is gone.
  state.pending_group_messages.erase(group_id);
  state.pending_commits.erase(group_id);
  state.commit_lineage.forget(group_id);
}

}  // namespace velkor::engine
