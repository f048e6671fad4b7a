// What the host hears about a group's membership that the admin policy or
// the identity checks did not vouch for: leaves that do not prove the
// identity they claim, and membership changes made by a non-admin. Both
// are rate-limited per key.
#include <fmt/format.h>

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/group_site.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Reads a group's roster into the cache and tells the host about doubtful membership.
// report_unproven_group_leaves returns the members and, if the roster counted unproven leaves,
// goes through emit_unproven_leaf_warning; report_unauthorized_membership_change stands apart and
// takes its facts from the caller. Each kind of report has its own limiter in the mesh state,
// asked with a key and the monotonic time. What the limiter refuses leaves a debug line and raises
// no event.
constexpr std::string_view kRosterUnprovenDetail =
    "This group holds membership state that could not be verified against the keys it claims, so messages in this "
    "group cannot be reliably attributed. The group should be treated as compromised and abandoned rather than "
    "repaired.";

}  // namespace

// A failed roster read is passed to the caller before the cache is touched, so the earlier cached
// members stay.
std::expected<std::vector<std::string>, ProtocolError> Velkor::report_unproven_group_leaves(
    std::string_view group_id) {
  auto roster = read_group_roster(mls_->manager, group_id);
  if (!roster) return std::unexpected(std::move(roster.error()));
  std::vector<std::string> members = std::move(roster->members);
  const std::uint32_t unproven = roster->unproven_leaf_count;
  // The cache gets a copy because the same list is returned below. It is replaced even when
  // unproven leaves were found.
  group_mesh_->group_members.insert_or_assign(std::string(group_id), members);
  // The count is tested first, so a group without unproven leaves uses up no report window. The
  // error log hangs on the result, so it appears only together with the event. The local user
  // stands as the peer because the finding concerns this device's own group state, not one sender.
  if (unproven != 0 &&
      emit_unproven_leaf_warning(group_id, local_user_id_, group_mesh::GroupSite::RosterEntry, kRosterUnprovenDetail)) {
    log::error(kGroupMeshLogTarget,
               "SECURITY: local group state holds leaves that do not prove the identity they claim; they are kept out "
               "of the roster and cannot speak, but they have read everything sent to this group",
               {log::field("group_id", group_id), log::field("unproven_members", unproven)});
  }
  return members;
}

// Returns true only when the event was raised, so a caller can tie its own log line to the same
// window.
bool Velkor::emit_unproven_leaf_warning(std::string_view group_id, std::string_view peer_id,
                                        group_mesh::GroupSite site, std::string_view detail) {
  // The site is part of the key: a report about one peer at one site does not silence a report
  // about that peer at another.
  group_mesh::UnprovenLeafKey key{std::string(group_id), std::string(peer_id), static_cast<std::uint8_t>(site)};
  if (!group_mesh_->unproven_leaf_reports.admit(key, clock_->now_monotonic())) {
    log::debug(kGroupMeshLogTarget, "Suppressing repeated unproven-leaf report within the rate-limit window",
               {log::field("group_id", group_id), log::field("sender", peer_id),
                log::field("site", group_mesh::group_site_name(site))});
    return false;
  }
  emit_event(ProtocolEvent::SecurityWarning{.peer_id = std::string(peer_id),
                                            .reason_code = protocol::SecurityWarningCode::GroupLeafIdentityUnproven,
                                            .reason = std::string(detail)});
  return true;
}

void Velkor::report_unauthorized_membership_change(std::string_view group_id, std::string_view sender,
                                                   std::vector<std::string> added, std::vector<std::string> removed,
                                                   std::string_view reason, bool enforced) {
  // enforced is part of the key, so a refused change does not hide a later one that was applied.
  // The reason and the member lists are not: if bo has an add refused and then a removal refused
  // within one window, the second leaves only the debug line.
  group_mesh::UnauthorizedChangeKey key{std::string(group_id), std::string(sender), enforced};
  if (!group_mesh_->unauthorized_change_reports.admit(key, clock_->now_monotonic())) {
    log::debug(kGroupMeshLogTarget,
               "Suppressing repeated unauthorized-membership-change report within the rate-limit window",
               {log::field("group_id", group_id), log::field("sender", sender), log::field("reason", reason),
                log::field("enforced", enforced ? "true" : "false")});
    return;
  }
  log::warn(kGroupMeshLogTarget,
            enforced ? "SECURITY: Unauthorized group membership change refused — the commit was not merged, so our "
                       "epoch now trails members that accepted it"
                     : "SECURITY: Unauthorized group membership change applied — MLS accepted the commit, but the "
                       "SDK's admin policy did not authorize it",
            {log::field("group_id", group_id), log::field("sender", sender), log::field("reason", reason),
             log::field("added", id_list(added)), log::field("removed", id_list(removed))});
  // The lists are moved into the event, so the log line above, which prints them, has to come
  // first.
  emit_event(ProtocolEvent::GroupUnauthorizedMembershipChange{.group_id = std::string(group_id),
                                                              .committer = std::string(sender),
                                                              .added = std::move(added),
                                                              .removed = std::move(removed),
                                                              .reason = std::string(reason),
                                                              .enforced = enforced});
}

}  // namespace velkor::engine
