// Repairing a suspected epoch fork: a record left alone for 30 s is
// dropped when the group's epoch moved on by itself; otherwise a member of
// this device's branch issues a key-update commit and sends it to every
// other member, which moves its branch to one new epoch. The repairers are
// the roster's members not seen committing on another branch, smallest id
// first; when one has gone (its key update never comes and clears the
// record), the next acts a minute later, once the key update of the one
// before, were it made, would have had time to arrive. Records 300 s old
// are swept.
#include <algorithm>

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/commit_payload.h"
#include "group_mesh/epoch_fork_records.h"
#include "group_mesh/group_mesh_state.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Walks the fork records that are ready for action and either drops a record, waits for this
// device's turn, leaves the repair to others, or issues a key update and sends it round. The
// record's resolving flag is set once this device stops waiting, through a lookup that tolerates a
// record already gone. The MLS read lock covers only the making of the commit, and the sends
// follow after its release. Members that could not be reached are named in the closing event.
void set_resolving(group_mesh::GroupMeshState& state, const std::string& group_id, bool resolving) {
  if (auto record = state.epoch_fork_records.find(group_id); record != state.epoch_fork_records.end()) {
    record->second.resolving = resolving;
  }
}

}  // namespace

// Empty when the roster cannot be read; the caller then skips its epoch comparison and goes on
// with the repair.
std::optional<std::uint64_t> Velkor::local_group_epoch(std::string_view group_id) {
  auto roster = read_group_roster(mls_->manager, group_id);
  if (!roster) return std::nullopt;
  return roster->epoch;
}

void Velkor::resolve_epoch_forks() {
  // Read once, so that candidates, turns and the final sweep are all judged against the same
  // moment.
  const platform::time::Instant now = clock_->now_monotonic();
  auto& records = group_mesh_->epoch_fork_records;
  for (const group_mesh::EpochForkRecord& candidate : group_mesh::epoch_fork_candidates(records, now)) {
    const std::string& group_id = candidate.group_id;
    if (candidate.local_epoch) {
      // Both epochs must be known and the current one strictly higher: detected at 7 and now at 8
      // drops the record, still at 7 goes on to the repair.
      if (const auto current = local_group_epoch(group_id); current && *current > *candidate.local_epoch) {
        log::debug(kGroupMeshLogTarget, "Epoch fork auto-cancelled: epoch advanced since detection",
                   {log::field("group_id", group_id), log::field("detected_epoch", *candidate.local_epoch),
                    log::field("current_epoch", *current)});
        records.erase(group_id);
        continue;
      }
    }
    const std::vector<std::string> members = fresh_or_cached_members(group_id);
    const std::vector<std::string> repairers =
        group_mesh::epoch_fork_repairers(members, group_mesh_->commit_lineage.other_branch(group_id));
    const auto place = std::find(repairers.begin(), repairers.end(), local_user_id_);
    // The index in the list is the turn: with repairers a, b and c, device b has turn 1 and waits
    // until that is due. A device that is not in the list skips this test.
    if (place != repairers.end() &&
        !group_mesh::epoch_fork_turn_due(candidate, static_cast<std::size_t>(place - repairers.begin()), now)) {
      continue;
    }
    // Devices outside the repairer list mark the record too and then stop, while a device whose
    // turn has not come leaves it unmarked.
    set_resolving(*group_mesh_, group_id, true);
    if (place == repairers.end()) continue;

    log::info(kGroupMeshLogTarget, "Attempting epoch fork resolution as elected leader",
              {log::field("group_id", group_id),
               log::field("local_epoch", candidate.local_epoch ? std::to_string(*candidate.local_epoch)
                                                               : std::string("none"))});
    std::expected<sealed::EncryptedMessage, ProtocolError> commit = std::unexpected(ProtocolError::internal(""));
    {
      auto guard = lock_mls_read(mls_->manager);
      if (!guard) {
        log::warn(kGroupMeshLogTarget, "MLS unavailable during epoch fork resolution", {log::field("group_id", group_id)});
        // No commit was made, so the mark is taken back.
        set_resolving(*group_mesh_, group_id, false);
        continue;
      }
      // id stays in scope through the else branches, which is what lets self_update use it.
      if (auto id = parse_group_id_owned(group_id); !id) {
        commit = std::unexpected(std::move(id.error()));
      } else if (auto updated = (**guard)->self_update(id->text()); !updated) {
        commit = std::unexpected(ProtocolError::mls(updated.error().display()));
      } else {
        commit = std::move(*updated);
      }
    }
    if (!commit) {
      log::warn(kGroupMeshLogTarget, "Failed to issue key update for epoch fork resolution",
                {log::field("group_id", group_id), log::field("error", commit.error().display())});
      continue;
    }
    // Noted with the same group, epoch and bytes that the payload carries, so a copy that comes
    // back to this device can be recognised as already applied.
    group_mesh_->commit_lineage.note_applied(group_id, commit->epoch, commit->ciphertext);
    // The KeyUpdate type is what makes a receiver clear its own fork record in
    // process_group_commit. The affected-member fields stay empty because a key update changes no
    // membership.
    const std::string content = std::string(group_mesh::kGroupCommitPrefix) +
                                group_mesh::GroupMlsCommitPayload{
                                    .group_id = group_id,
                                    .commit_type = group_mesh::CommitType::KeyUpdate,
                                    .ciphertext = platform::codec::base64_standard(commit->ciphertext),
                                    .epoch = commit->epoch,
                                    .affected_member = std::nullopt,
                                    .role = std::nullopt,
                                    .affected_member_rich = std::nullopt,
                                    .affected_member_data = std::nullopt}
                                    .serialize();
    std::vector<std::string> failed;
    for (const std::string& member : members) {
      if (member == local_user_id_) continue;
      // A failed send is noted and the loop goes on, so one unreachable member does not keep the
      // commit from the rest.
      if (auto sent = send_internal_message(member, content, core::MessagePriority::High); !sent) {
        log::warn(kGroupMeshLogTarget, "Failed to send fork resolution commit to member",
                  {log::field("group_id", group_id), log::field("member", member),
                   log::field("error", sent.error().display())});
        failed.push_back(member);
      }
    }
    log::info(kGroupMeshLogTarget, "Epoch fork resolution commit distributed",
              {log::field("group_id", group_id), log::field("new_epoch", commit->epoch),
               log::field("failed_count", failed.size())});
    emit_event(ProtocolEvent::GroupEpochForkResolved{
        .group_id = group_id, .resolved_epoch = commit->epoch, .failed_members = std::move(failed)});
    // The record goes even when some sends failed; the event above has already named those
    // members.
    records.erase(group_id);
  }
  // Runs after the loop, so records that were passed over with continue are also subject to the
  // age limit.
  group_mesh::sweep_stale_epoch_forks(records, now);
}

}  // namespace velkor::engine
