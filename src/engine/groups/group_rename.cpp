// Renaming: an admin stores the new name in the group's metadata, tells
// every other member with a rename notice and registers the group with the
// relay under it; a received notice is applied when its signed sender is
// an admin on this device and its rename comes after the one that set the
// name held, so renames made apart end in the same name on every member
// (one stamped too far beyond its notice's time stamp is refused by all).
// The renamer sends its rename again to members added after it (a member
// invited apart never had it). Names are stored and sent as given.
#include <algorithm>

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/group_name.h"
#include "group_mesh/management_payloads.h"
#include "group_mesh/rename_order.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Stores the name together with the stamp of the rename that set it, in one
// write (a group without a record gets a fresh one).
std::expected<void, mls::MlsError> store_group_name(mls::MlsManager& manager, std::string_view group_id,
                                                    std::string name,
                                                    const std::optional<group_mesh::RenameStamp>& stamp) {
  return manager.edit_group_metadata(
      group_id, [&](mls::GroupMetadata& metadata) { group_mesh::hold_group_name(metadata, std::move(name), stamp); });
}

}  // namespace

std::expected<void, ProtocolError> Velkor::rename_group(std::string_view group_id, std::string_view new_name) {
  if (group_mesh::is_blank_group_name(new_name)) {
    return std::unexpected(ProtocolError::invalid_argument("Group name cannot be empty"));
  }
  const std::string own = local_user_id_;
  auto admin = is_group_admin(group_id, own);
  if (!admin) return std::unexpected(std::move(admin.error()));
  if (!*admin) return std::unexpected(ProtocolError::permission_denied("Only admins can rename groups"));

  std::optional<std::string> old_name;
  std::uint64_t renamed_at_ms = 0;
  {
    auto guard = lock_mls_read(mls_->manager);
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto id = parse_group_id_owned(group_id);
    if (!id) return std::unexpected(std::move(id.error()));
    auto metadata = (**guard)->group_metadata(id->text());
    if (!metadata) return std::unexpected(protocol_error_from_mls(metadata.error()));
    std::optional<group_mesh::RenameStamp> held;
    if (*metadata) {
      old_name = (*metadata)->name;
      held = group_mesh::held_rename_stamp(**metadata);
    }
    renamed_at_ms = group_mesh::next_rename_time(held, clock_->now_unix_millis_u64());
    if (auto stored = store_group_name(***guard, id->text(), std::string(new_name),
                                       group_mesh::RenameStamp{.renamed_at_ms = renamed_at_ms, .renamed_by = own});
        !stored) {
      return std::unexpected(protocol_error_from_mls(stored.error()));
    }
  }

  const std::vector<std::string> members = group_member_list(group_id).value_or(std::vector<std::string>{});
  send_group_rename_notice(group_mesh::GroupRenamePayload{.group_id = std::string(group_id),
                                                          .new_name = std::string(new_name),
                                                          .renamed_by = own,
                                                          .renamed_at_ms = renamed_at_ms},
                           members);
  emit_event(ProtocolEvent::GroupRenamed{.group_id = std::string(group_id),
                                         .new_name = std::string(new_name),
                                         .old_name = std::move(old_name),
                                         .renamed_by = own});
  (void)register_group_with_relay(group_id, new_name, members);
  log::info(kGroupMeshLogTarget, "Renamed group", {log::field("group_id", group_id), log::field("new_name", new_name)});
  return {};
}

void Velkor::send_group_rename_notice(const group_mesh::GroupRenamePayload& payload,
                                      const std::vector<std::string>& members) {
  const std::string notice = std::string(group_mesh::kGroupRenamePrefix) + payload.serialize();
  for (const std::string& member : members) {
    if (member == local_user_id_) continue;
    if (auto sent = send_internal_message(member, notice, core::MessagePriority::High); !sent) {
      log::warn(kGroupMeshLogTarget, "Failed to send group rename broadcast",
                {log::field("member", member), log::field("group_id", payload.group_id),
                 log::field("error", sent.error().display())});
    }
  }
}

void Velkor::share_own_rename(std::string_view group_id, const std::vector<std::string>& newcomers) {
  auto metadata = read_group_metadata(mls_->manager, group_id);
  if (!metadata || !*metadata || !(*metadata)->name) return;
  const std::optional<group_mesh::RenameStamp> held = group_mesh::held_rename_stamp(**metadata);
  if (!held || held->renamed_by != local_user_id_ || !is_group_admin(group_id, local_user_id_).value_or(false)) return;
  send_group_rename_notice(group_mesh::GroupRenamePayload{.group_id = std::string(group_id),
                                                          .new_name = *(*metadata)->name,
                                                          .renamed_by = local_user_id_,
                                                          .renamed_at_ms = held->renamed_at_ms},
                           newcomers);
}

void Velkor::handle_group_rename(std::string_view message_id, std::string_view sender, std::string_view payload_text,
                                 std::int64_t sent_at_ms) {
  auto payload = group_mesh::GroupRenamePayload::parse(payload_text);
  if (!payload) {
    log::warn(kGroupMeshLogTarget, "Failed to parse GroupRename payload", {log::field("sender", sender)});
    return;
  }
  const std::string& group_id = payload->group_id;
  auto id = admit_admin_notice(message_id, sender, group_id,
                               {.verify_failed = "Failed to verify admin status for group rename",
                                .not_admin = "SECURITY: Group rename from non-admin, ignoring",
                                .invalid_id = "Dropping group rename with invalid group id"});
  if (!id) return;
  // A notice without a time comes from a peer that does not stamp its
  // renames: it is applied as it arrives, and the name it sets is unstamped.
  std::optional<group_mesh::RenameStamp> stamp;
  if (payload->renamed_at_ms) {
    stamp = group_mesh::RenameStamp{.renamed_at_ms = *payload->renamed_at_ms, .renamed_by = std::string(sender)};
  }
  std::optional<std::string> old_name;
  std::optional<group_mesh::RenameStamp> held;
  if (auto guard = lock_mls_read(mls_->manager); guard) {
    if (auto metadata = (**guard)->group_metadata(id->text()); metadata && *metadata) {
      old_name = (*metadata)->name;
      held = group_mesh::held_rename_stamp(**metadata);
    }
  }
  // Judged by the notice's own time, which every member is handed alike:
  // members whose clocks differ decide the same.
  switch (group_mesh::judge_rename(stamp, payload->new_name, held, old_name.value_or(""),
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(sent_at_ms, 0)))) {
    case group_mesh::RenameVerdict::Apply:
      break;
    case group_mesh::RenameVerdict::ComesBefore:
      log::info(kGroupMeshLogTarget, "Ignoring group rename that comes before the name held",
                {log::field("group_id", group_id), log::field("sender", sender)});
      return;
    case group_mesh::RenameVerdict::TooFarAhead:
      log::warn(kGroupMeshLogTarget, "Ignoring group rename stamped too far ahead",
                {log::field("group_id", group_id), log::field("sender", sender),
                 log::field("renamed_at_ms", stamp->renamed_at_ms), log::field("sent_at_ms", std::to_string(sent_at_ms))});
      return;
  }
  if (auto guard = lock_mls_read(mls_->manager); guard) {
    if (auto stored = store_group_name(***guard, id->text(), payload->new_name, stamp); !stored) {
      log::warn(kGroupMeshLogTarget, "Failed to store new group name from incoming rename",
                {log::field("group_id", group_id), log::field("error", stored.error().display())});
    }
  }
  emit_event(ProtocolEvent::GroupRenamed{.group_id = group_id,
                                         .new_name = payload->new_name,
                                         .old_name = std::move(old_name),
                                         .renamed_by = std::string(sender)});
}

}  // namespace velkor::engine
