// Group ids, metadata and events as group operations use them: a text
// validated into a GroupId, a group's metadata with its not-found rule,
// the local deletion of a group with its metadata, the admin rule and the
// relay-sync event.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "engine/mls/mls_handle.h"
#include "mls/manager/group_metadata.h"
#include "mls/manager/group_store.h"
#include "protocol/protocol_error.h"
#include "protocol/protocol_event.h"
#include "sealed/group_id.h"

namespace velkor::mls {
class MlsManager;
}

namespace velkor::engine {

// The MLS error "Invalid group id: ..." for a text that is no group id.
std::expected<sealed::GroupId, protocol::ProtocolError> parse_group_id_owned(std::string_view text);

// The group's metadata record; none for a group that exists without one;
// GroupNotFound when MLS holds no such group; storage failures as MLS errors.
std::expected<std::optional<mls::GroupMetadata>, protocol::ProtocolError> lookup_group_metadata(
    mls::MlsManager& manager, const sealed::GroupId& group_id);

// lookup_group_metadata by id text, under the MLS read lock for that one
// call; the lock's and the id's errors as lock_mls_read and
// parse_group_id_owned give them.
std::expected<std::optional<mls::GroupMetadata>, protocol::ProtocolError> read_group_metadata(
    const MlsManagerHandle& handle, std::string_view group_id);

// Deletes the group's MLS state and then its metadata: the roles go with
// the group, so a later membership of it inherits none. The state's
// deletion error is returned (the metadata then stays); the metadata's is
// logged.
std::expected<void, mls::MlsError> delete_local_group(mls::MlsManager& manager, const sealed::GroupId& group_id);

// The group's roster by id text, under the MLS read lock for that one call;
// GroupNotFound when MLS holds no such group.
std::expected<mls::GroupRoster, protocol::ProtocolError> read_group_roster(const MlsManagerHandle& handle,
                                                                           std::string_view group_id);

// "protocol.group.relay_sync_changed" with its three fields.
protocol::ProtocolEvent group_relay_sync_changed_event(std::string group_id, bool synced, std::string reason);

// Whether the member list holds the user (bytewise).
bool holds_member(const std::vector<std::string>& members, std::string_view user);
// A list of user ids as one log field.
std::string id_list(const std::vector<std::string>& ids);

// The admin rule on a metadata record: the recorded admins when any is
// recorded, else the creator.
bool metadata_names_admin(const mls::GroupMetadata& metadata, std::string_view user_id);
// How many recorded roles are Admin.
std::size_t count_admins(const std::map<std::string, mls::GroupRole>& roles);

}  // namespace velkor::engine
