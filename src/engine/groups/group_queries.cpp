// The host's first group operations: creating a group, listing the groups
// this device belongs to, and reading a group's details, roles, one
// member's role and its readiness for rich payloads.
#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/group_name.h"
#include "mls/manager/mls_manager.h"

namespace velkor::engine {

// Creates groups and answers the host's questions about them from the MLS manager, the metadata
// record and the member cache. Creation checks the name, makes the group under the read lock and,
// with the guard released, fills the cache, emits the event and registers with the relay from the
// same roster. Role queries build on one another and answer missing data with a default, whereas
// rich readiness looks at the cached members before it reads a roster.
std::expected<mls::GroupRoster, ProtocolError> Velkor::create_group(std::string_view name) {
  if (group_mesh::is_blank_group_name(name)) {
    return std::unexpected(ProtocolError::invalid_argument("Group name cannot be empty"));
  }
  // Declared outside the block so that the result outlives the guard. The placeholder error is
  // never returned: either the lock fails and returns first, or create_group overwrites it.
  std::expected<mls::GroupRoster, mls::MlsError> roster = std::unexpected(mls::MlsError{});
  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) return std::unexpected(std::move(guard.error()));
    roster = (**guard)->create_group(std::string(name));
  }
  if (!roster) return std::unexpected(protocol_error_from_mls(roster.error()));
  // The members are copied into the cache, since the relay registration and the returned roster
  // still need them.
  group_mesh_->group_members.insert_or_assign(roster->group_id, roster->members);
  emit_event(ProtocolEvent::GroupCreated{.group_id = roster->group_id, .name = std::string(name)});
  // A registration that cannot be sent leaves the group as it is.
  (void)register_group_with_relay(roster->group_id, name, roster->members);
  return std::move(*roster);
}

std::expected<std::vector<std::string>, ProtocolError> Velkor::list_groups() {
  auto guard = lock_mls_read(mls_->manager);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto ids = (**guard)->list_group_ids();
  if (!ids) return std::unexpected(protocol_error_from_mls(ids.error()));
  std::vector<std::string> texts;
  texts.reserve(ids->size());
  for (const sealed::GroupId& id : *ids) texts.push_back(id.text());
  return texts;
}

std::expected<std::optional<mls::GroupRoster>, ProtocolError> Velkor::group_info(std::string_view group_id) {
  auto guard = lock_mls_read(mls_->manager);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto id = parse_group_id_owned(group_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto roster = (**guard)->group_roster(id->text());
  if (!roster) return std::unexpected(protocol_error_from_mls(roster.error()));
  // An unknown group is a success with an empty optional here, where read_group_roster answers
  // GroupNotFound.
  return std::move(*roster);
}

std::expected<std::map<std::string, mls::GroupRole>, ProtocolError> Velkor::group_roles(std::string_view group_id) {
  auto metadata = read_group_metadata(mls_->manager, group_id);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // No record means no roles, so member_role then answers Member for whichever user is asked
  // about.
  if (!*metadata) return std::map<std::string, mls::GroupRole>{};
  return std::move((*metadata)->roles);
}

std::expected<mls::GroupRole, ProtocolError> Velkor::member_role(std::string_view group_id, std::string_view user_id) {
  auto roles = group_roles(group_id);
  if (!roles) return std::unexpected(std::move(roles.error()));
  auto found = roles->find(std::string(user_id));
  // The roster is not consulted: Member is also the answer for a user who does not belong to the
  // group.
  return found == roles->end() ? mls::GroupRole::Member : found->second;
}

GroupRichReadiness Velkor::rich_readiness_of(const std::vector<std::string>& members) const {
  GroupRichReadiness readiness;
  // With rich payloads switched off the result is not ready and names nobody, so an empty
  // unknown_members does not by itself mean ready.
  if (!config_.encryption.rich_payload_enabled) return readiness;
  const PeerCapabilitySets& sets = mls_->capabilities;
  for (const std::string& member : members) {
    if (member == local_user_id_) continue;
    // Being in either set is enough. With members self, a and b, where only a is in a set,
    // unknown_members becomes {b} and ready is false; a group of self alone is ready.
    if (!sets.rich_peers.contains(member) && !sets.attested_rich_peers.contains(member)) {
      readiness.unknown_members.push_back(member);
    }
  }
  readiness.ready = readiness.unknown_members.empty();
  return readiness;
}

std::expected<GroupRichReadiness, ProtocolError> Velkor::group_rich_readiness(std::string_view group_id) {
  // A cached member list answers without the MLS lock, so lock, id and not-found errors can arise
  // only on a miss.
  if (auto cached = group_mesh_->group_members.find(group_id); cached != group_mesh_->group_members.end()) {
    return rich_readiness_of(cached->second);
  }
  auto roster = read_group_roster(mls_->manager, group_id);
  if (!roster) return std::unexpected(std::move(roster.error()));
  return rich_readiness_of(roster->members);
}

}  // namespace velkor::engine
