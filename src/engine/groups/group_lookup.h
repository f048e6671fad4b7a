// Group ids and metadata as group operations read them: a text validated
// into a GroupId, and a group's metadata with its not-found rule.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "mls/manager/group_metadata.h"
#include "protocol/protocol_error.h"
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

// The admin rule on a metadata record: the recorded admins when any is
// recorded, else the creator.
bool metadata_names_admin(const mls::GroupMetadata& metadata, std::string_view user_id);

}  // namespace velkor::engine
