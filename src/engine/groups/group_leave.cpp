// Leaving a group: the last recorded admin must hand over first; every
// other member gets a leave notice (they elect who commits the removal of
// this device's leaf), then this device deletes its MLS state, the group's
// metadata and its own bookkeeping of the group. When no notice could be
// sent nothing changes, so the host can try again.
#include <algorithm>

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/management_payloads.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "transport/transport_error.h"

namespace velkor::engine {

namespace log = platform::log;

std::expected<void, ProtocolError> Velkor::leave_group(std::string_view group_id) {
  const std::string own = local_user_id_;
  const std::vector<std::string> members = group_member_list(group_id).value_or(std::vector<std::string>{});

  const bool others_listed = std::any_of(members.begin(), members.end(), [&](const std::string& m) { return m != own; });
  if (others_listed) {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto id = parse_group_id_owned(group_id);
    if (!id) return std::unexpected(std::move(id.error()));
    auto metadata = (**guard)->group_metadata(id->text());
    if (!metadata) return std::unexpected(protocol_error_from_mls(metadata.error()));
    // Only recorded roles count: a creator without a recorded role may go.
    if (*metadata && (*metadata)->is_admin(own) && count_admins((*metadata)->roles) < 2) {
      return std::unexpected(ProtocolError::invalid_state(
          "Cannot leave group as the last admin while other members remain. Promote another member to admin first."));
    }
  }

  const std::string notice =
      std::string(group_mesh::kGroupLeavePrefix) +
      group_mesh::GroupMlsLeavePayload{.group_id = std::string(group_id), .leaving_member = own}.serialize();
  bool attempted = false;
  bool any_sent = false;
  for (const std::string& member : members) {
    if (member == own) continue;
    attempted = true;
    if (auto sent = send_internal_message(member, notice, core::MessagePriority::Medium); sent) {
      any_sent = true;
    } else {
      log::warn(kGroupMeshLogTarget, "Failed to send leave notification to group member",
                {log::field("group_id", group_id), log::field("member", member),
                 log::field("error", sent.error().display())});
    }
  }
  if (attempted && !any_sent) {
    return std::unexpected(transport::to_protocol_error(
        transport::TransportError::send_failed("All leave notifications failed — local state preserved for retry")));
  }

  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto id = parse_group_id_owned(group_id);
    if (!id) return std::unexpected(std::move(id.error()));
    if (auto left = delete_local_group(***guard, *id); !left) {
      return std::unexpected(protocol_error_from_mls(left.error()));
    }
  }
  forget_local_group(group_id, "left");
  log::info(kGroupMeshLogTarget, "Left group", {log::field("group_id", group_id)});
  return {};
}

}  // namespace velkor::engine
