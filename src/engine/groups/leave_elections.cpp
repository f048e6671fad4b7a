// Leave notices and elected removals: a member's leave notice, signed by
// the leaver and naming itself, starts an election among the remaining
// members. The first in bytewise order removes the leaver at once; the
// others record the election and, pass by pass, take over in turn while
// the leaver is still in the roster.
#include "engine/groups/group_lookup.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/leave_elections.h"
#include "group_mesh/management_payloads.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Turns leave notices into removals, with one remaining member acting at a time.
// handle_group_leave_message vets a notice and either removes the leaver or stores an election;
// run_leave_elections later walks the stored ones. Both share the leave_elections map, keyed by
// group and leaver, and both take the turn order from remaining_members, so devices holding the
// same roster pick the same member without talking to each other. A stored election ends when the
// roster no longer holds the leaver, when this device's own removal succeeds, or when its lifetime
// runs out.
constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

}  // namespace

void Velkor::handle_group_leave_message(std::string_view message_id, std::string_view sender,
                                        std::string_view payload_text) {
  auto payload = group_mesh::GroupMlsLeavePayload::parse(payload_text);
  if (!payload) {
    log::warn(kGroupMeshLogTarget, "Failed to parse GroupMlsLeave payload", {log::field("sender", sender)});
    return;
  }
  const std::string& group_id = payload->group_id;
  // The key joins sender and message id, so the same id from another sender does not count as a
  // duplicate.
  if (group_mesh_->seen_group_message_ids.contains(group_mesh::SeenGroupMessage::of(sender, message_id))) {
    log::debug(kGroupMeshLogTarget, "Duplicate leave notification, skipping",
               {log::field("group_id", group_id), log::field("msg_id", message_id)});
    return;
  }
  // Noted before the checks below, so a notice they refuse is also skipped when it comes again.
  note_seen_group_message_id(sender, message_id);
  if (payload->leaving_member != sender) {
    log::error(kGroupMeshLogTarget, "SECURITY: Leave notification sender mismatch — possible spoofing attempt, ignoring",
               {log::field("sender", sender), log::field("claimed", payload->leaving_member),
                log::field("group_id", group_id)});
    return;
  }
  const std::vector<std::string> members = fresh_or_cached_members(group_id);
  if (!holds_member(members, sender)) {
    log::error(kGroupMeshLogTarget, "SECURITY: Leave notification from non-member, ignoring",
               {log::field("sender", sender), log::field("group_id", group_id)});
    return;
  }
  log::info(kGroupMeshLogTarget, "Received mesh group leave notification",
            {log::field("group_id", group_id), log::field("leaving_member", sender)});

  // With members ana, bo and cy and a notice from ana, bo and cy remain: bo removes her now, cy
  // records an election. When nobody remains, the empty test keeps front() from being called on an
  // empty list.
  const std::vector<std::string> remaining = group_mesh::remaining_members(members, sender);
  group_mesh::LeaveElectionKey key{group_id, std::string(sender)};
  if (!remaining.empty() && remaining.front() == local_user_id_) {
    log::debug(kGroupMeshLogTarget, "Elected to issue MLS remove-commit for leaving member",
               {log::field("group_id", group_id), log::field("leaving_member", sender)});
    if (auto removed = remove_group_members(group_id, sender); !removed) {
      log::warn(kGroupMeshLogTarget, "Failed to issue MLS remove-commit for leaving member",
                {log::field("group_id", group_id), log::field("leaving_member", sender),
                 log::field("error", removed.error().display())});
    }
    // An entry from an earlier notice by the same leaver would otherwise still come due in
    // run_leave_elections.
    group_mesh_->leave_elections.erase(key);
    return;
  }
  group_mesh::record_leave_election(group_mesh_->leave_elections, std::move(key), clock_->now_monotonic());
}

void Velkor::run_leave_elections() {
  const platform::time::Instant now = clock_->now_monotonic();
  // Due entries are copied out because the loop below erases from the map; key and election stay
  // valid after the erase.
  std::vector<std::pair<group_mesh::LeaveElectionKey, group_mesh::LeaveElection>> due;
  for (const auto& entry : group_mesh_->leave_elections) {
    if (now.nanos_since(entry.second.started_at) > group_mesh::kLeaveElectionTurnNanos) due.push_back(entry);
  }
  for (const auto& [key, election] : due) {
    const auto& [group_id, leaver] = key;
    const std::uint64_t age = now.nanos_since(election.started_at);
    if (age > group_mesh::kLeaveElectionLifetimeNanos) {
      log::warn(kGroupMeshLogTarget,
                "Leave election exceeded max lifetime, abandoning — member may need manual removal",
                {log::field("group_id", group_id), log::field("leaving_member", leaver)});
      group_mesh_->leave_elections.erase(key);
      continue;
    }
    // The roster is read on each pass, so turns follow members who joined or left since the
    // notice.
    const std::vector<std::string> members = fresh_or_cached_members(group_id);
    if (!holds_member(members, leaver)) {
      group_mesh_->leave_elections.erase(key);  // the leaver is gone
      continue;
    }
    const std::vector<std::string> remaining = group_mesh::remaining_members(members, leaver);
    const std::optional<std::size_t> position = group_mesh::elected_position(age, remaining.size());
    if (!position || remaining[*position] != local_user_id_) continue;
    // The division drops fractions: 1,999,999,999 ns counts as 1 second, so the full spacing must
    // have passed.
    if (election.last_attempt_at &&
        now.nanos_since(*election.last_attempt_at) / kNanosPerSec < group_mesh::kLeaveElectionAttemptSpacingSecs) {
      continue;
    }
    log::info(kGroupMeshLogTarget, "Re-elected to issue MLS remove-commit (prior elected member timed out)",
              {log::field("group_id", group_id), log::field("leaving_member", leaver),
               log::field("attempt", *position + 1)});
    // The stamp goes on the stored entry, since election is only a copy, and is set before the
    // attempt so that a failed removal also waits out the spacing.
    if (auto stored = group_mesh_->leave_elections.find(key); stored != group_mesh_->leave_elections.end()) {
      stored->second.last_attempt_at = now;
    }
    if (auto removed = remove_group_members(group_id, leaver); removed) {
      group_mesh_->leave_elections.erase(key);
    } else {
      log::warn(kGroupMeshLogTarget, "Failed to issue MLS remove-commit during re-election",
                {log::field("group_id", group_id), log::field("leaving_member", leaver),
                 log::field("error", removed.error().display())});
    }
  }
}

}  // namespace velkor::engine
