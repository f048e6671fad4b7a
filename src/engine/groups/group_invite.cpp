// Inviting a member: an admin adds the invitee with its key package, sends
// it the Welcome (with the group's name and the stamp of the rename that
// set it) and every other member the commit, records its role and tells
// the host, the relay and the document sync.
#include <fmt/format.h>

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/outbound/identifier_checks.h"
#include "engine/velkor.h"
#include "group_mesh/commit_payload.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/rename_order.h"
#include "group_mesh/welcome_payload.h"
#include "mls/manager/mls_manager.h"
#include "platform/codec/base64.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// A user counts as capable when either set names it; the two need not agree.
bool in_either(const PeerSet& advertised, const PeerSet& attested, std::string_view user) {
  return advertised.contains(user) || attested.contains(user);
}

}  // namespace

// The answer is a list of version numbers, here just version 1. No value means that nothing is
// recorded for the peer, which callers pass on by leaving the peer out.
std::optional<Bytes> Velkor::rich_versions_for_peer(std::string_view user_id) const {
  const PeerCapabilitySets& sets = mls_->capabilities;
  if (in_either(sets.rich_peers, sets.attested_rich_peers, user_id)) return Bytes{1};
  return std::nullopt;
}

// Slots in data_peers are numbered one below their version: slot 1 is version 2, slot 5 is version
// 6. Version 2 is the base, so a peer found only in the version 6 sets gets no value, one found
// only for version 2 gets {2}, and one found for both gets {2, 6}.
std::optional<Bytes> Velkor::data_versions_for_peer(std::string_view user_id) const {
  const PeerCapabilitySets& sets = mls_->capabilities;
  if (!in_either(sets.data_peers[1], sets.attested_data_v2_peers, user_id)) return std::nullopt;
  Bytes versions{2};
  if (in_either(sets.data_peers[5], sets.attested_data_v6_peers, user_id)) versions.push_back(6);
  return versions;
}

// Checks that can refuse the invite come before add_member, because nothing after that call takes
// the add back. Keep new preconditions above it. The steps after it depend on the new epoch and
// the new member list.
std::expected<void, ProtocolError> Velkor::invite_to_group(std::string_view group_id, std::string_view invitee) {
  if (auto valid = validate_user_id(invitee); !valid) return std::unexpected(std::move(valid.error()));
  const std::string own = local_user_id_;
  auto admin = is_group_admin(group_id, own);
  if (!admin) return std::unexpected(std::move(admin.error()));
  if (!*admin) return std::unexpected(ProtocolError::permission_denied("Only admins can invite members"));

  std::size_t member_count = 0;
  // The cached list is preferred as it needs no MLS lock. The guard in the other branch lives only
  // as long as this if statement, so it is gone before the add takes its own.
  if (auto cached = group_mesh_->group_members.find(group_id); cached != group_mesh_->group_members.end()) {
    member_count = cached->second.size();
  } else if (auto guard = lock_mls_read(mls_->manager); guard) {
    // An unreadable roster counts as empty.
    if (auto id = parse_group_id_owned(group_id); id) {
      if (auto roster = (**guard)->group_roster(id->text()); roster && *roster) member_count = (*roster)->members.size();
    }
  }
  // The count is taken before the add, hence the comparison with equality: with a limit of 50, a
  // group of 49 may grow to 50, and a group of 50 is refused.
  if (member_count >= config_.group.max_group_members) {
    return std::unexpected(ProtocolError::invalid_state(
        fmt::format("Group has {} members, cannot exceed {} limit", member_count, config_.group.max_group_members)));
  }
  // The MLS add below moves the local group an epoch ahead: without a
  // running engine no member would get the commit.
  if (run_state() != LifecycleState::Running) return std::unexpected(ProtocolError::not_started());

  // Runs before the lookup so that the iterator below is taken from the map as this call leaves
  // it.
  cache_peer_key_package(invitee);
  const std::uint64_t now_ms = clock_->now_unix_millis_u64();
  auto kept = mls_->peer_key_packages.find(invitee);
  if (kept == mls_->peer_key_packages.end()) {
    return std::unexpected(ProtocolError::no_key_package(std::string(invitee)));
  }
  // A package expiring at this very millisecond counts as expired: with an expiry of 1000 and a
  // clock at 1000 the invite is refused. The entry is erased so that a later invite does not find
  // it again.
  if (kept->second.local_expires_at_ms <= now_ms) {
    mls_->peer_key_packages.erase(kept);
    return std::unexpected(ProtocolError::invalid_state(fmt::format("Key package for {} has expired", invitee)));
  }
  const Bytes key_package = kept->second.key_package_data;

  std::expected<mls::AddedMember, mls::MlsError> added = std::unexpected(mls::MlsError{});
  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto id = parse_group_id_owned(group_id);
    if (!id) return std::unexpected(std::move(id.error()));
    added = (**guard)->add_member(id->text(), invitee, key_package);
  }
  if (!added) return std::unexpected(protocol_error_from_mls(added.error()));
  // The add is already applied here, so its commit is recorded with the same epoch and ciphertext
  // the other members are sent below. The invitee is noted on the same branch because its Welcome
  // comes from this commit.
  group_mesh_->commit_lineage.note_applied(group_id, added->commit.epoch, added->commit.ciphertext);
  group_mesh_->commit_lineage.note_same_branch(group_id, invitee);

  // An MLS key package is meant for a single use, and the add has just used this one. Inviting the
  // same user again needs a fresh package.
  delete_peer_key_package_record(invitee);
  if (auto pushed = mls_->key_package_pushes.find(invitee); pushed != mls_->key_package_pushes.end()) {
    mls_->key_package_pushes.erase(pushed);
  }
  // A failure is only logged, since the add stands without it.
  if (auto sent = send_key_package(invitee, false); !sent) {
    log::debug(kGroupMeshLogTarget, "Key package send to invitee deferred (will retry on next discovery)",
               {log::field("invitee", invitee), log::field("error", sent.error().display())});
  }

  // Read after the add, so the list includes the invitee. The Welcome carries it whole, while the
  // loops below skip the invitee.
  auto members = report_unproven_group_leaves(group_id);
  if (!members) return std::unexpected(std::move(members.error()));

  std::map<std::string, mls::GroupRole, std::less<>> roles;
  std::optional<std::string> created_by;
  std::optional<group_mesh::RenameStamp> name_stamp;
  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto id = parse_group_id_owned(group_id);
    if (!id) return std::unexpected(std::move(id.error()));
    mls::MlsManager& manager = ***guard;
    // Stored before the metadata is read, so that the roles copied into the Welcome already show
    // the invitee as a member. If storing fails the invite still goes on.
    if (auto stored = manager.set_member_role(id->text(), invitee, mls::GroupRole::Member); !stored) {
      log::warn(kGroupMeshLogTarget, "Failed to store invitee role",
                {log::field("invitee", invitee), log::field("error", stored.error().display())});
    }
    // Without readable metadata the roles, creator and rename stamp stay empty and the Welcome
    // goes out without them.
    if (auto metadata = manager.group_metadata(id->text()); metadata && *metadata) {
      roles.insert((*metadata)->roles.begin(), (*metadata)->roles.end());
      created_by = (*metadata)->created_by;
      name_stamp = group_mesh::held_rename_stamp(**metadata);
    }
  }

  group_mesh::MemberVersions member_rich;
  group_mesh::MemberVersions member_data;
  for (const std::string& member : *members) {
    if (member == invitee) continue;
    std::optional<Bytes> rich;
    std::optional<Bytes> data;
    // This device's own versions come from its configuration, not from the peer sets. With both
    // features on it lists rich {1} and data {2, 6}; a member with nothing known is left out of
    // the maps.
    if (member == own) {
      if (config_.encryption.rich_payload_enabled) rich = Bytes{1};
      if (config_.data_layer_enabled) data = Bytes{2, 6};
    } else {
      rich = rich_versions_for_peer(member);
      data = data_versions_for_peer(member);
    }
    if (rich) member_rich.insert_or_assign(member, std::move(*rich));
    if (data) member_data.insert_or_assign(member, std::move(*data));
  }

  const group_mesh::GroupMlsWelcomePayload welcome{
      .group_id = std::string(group_id),
      .group_name = added->welcome.group_name,
      .welcome_data = platform::codec::base64_standard(added->welcome.welcome_data),
      .member_list = *members,
      .member_roles = std::move(roles),
      .member_rich = std::move(member_rich),
      .member_data = std::move(member_data),
      .created_by = std::move(created_by),
      .group_name_stamp = std::move(name_stamp)};
  // The Welcome goes first. If it cannot be sent, the invite ends here with that error, before any
  // commit, host event or relay registration.
  if (auto sent = send_internal_message(invitee, std::string(group_mesh::kGroupWelcomePrefix) + welcome.serialize(),
                                        core::MessagePriority::High);
      !sent) {
    return std::unexpected(std::move(sent.error()));
  }

  // Serialized once, as each member gets the same text. It carries the invitee's versions because
  // these members do not see the Welcome's maps.
  const std::string commit = std::string(group_mesh::kGroupCommitPrefix) +
                             group_mesh::GroupMlsCommitPayload{
                                 .group_id = std::string(group_id),
                                 .commit_type = group_mesh::CommitType::Add,
                                 .ciphertext = platform::codec::base64_standard(added->commit.ciphertext),
                                 .epoch = added->commit.epoch,
                                 .affected_member = std::string(invitee),
                                 .role = mls::GroupRole::Member,
                                 .affected_member_rich = rich_versions_for_peer(invitee),
                                 .affected_member_data = data_versions_for_peer(invitee)}
                                 .serialize();
  std::vector<std::string> retry;
  for (const std::string& member : *members) {
    // This device applied the add itself, and the invitee enters through the Welcome, so neither
    // needs the commit.
    if (member == own || member == invitee) continue;
    if (auto sent = send_internal_message(member, commit, core::MessagePriority::High); !sent) {
      log::warn(kGroupMeshLogTarget, "Failed to send commit to group member during invite",
                {log::field("group_id", group_id), log::field("member", member),
                 log::field("error", sent.error().display())});
      retry.push_back(member);
    }
  }
  // Failed sends get one more try after the full pass, so that one unreachable member does not
  // delay the rest. The second result is ignored: a member missed twice does not fail the invite.
  for (const std::string& member : retry) (void)send_internal_message(member, commit, core::MessagePriority::High);

  emit_event(ProtocolEvent::GroupMemberAdded{.group_id = std::string(group_id),
                                             .user_id = std::string(invitee),
                                             .added_by = own,
                                             .group_name = std::nullopt,
                                             .authorized = true});
  (void)register_group_with_relay(group_id, std::nullopt, *members);
  offer_versions_on_contact(group_id, invitee, "member_added");
  log::info(kGroupMeshLogTarget, "Invited member to group",
            {log::field("group_id", group_id), log::field("invitee", invitee)});
  return {};
}

}  // namespace velkor::engine
