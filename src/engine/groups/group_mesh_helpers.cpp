// The small operations every group road shares: the MLS read lock, group
// ids and metadata, the admin test, the member list, the Internet link
// test and the seen carrier ids.
#include <algorithm>

#include <fmt/format.h>

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_errors.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "mls/manager/mls_manager.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "reliability/deduplicator.h"
#include "transport/transport_manager.h"

namespace velkor::engine {

namespace log = platform::log;

// Supplies the shared steps of group operations: taking the MLS read lock, turning texts into ids,
// reading metadata and rosters, and remembering which group messages were seen. A read by id text
// locks first, validates the id second and asks the manager last, and the first step that fails
// ends it with its own ProtocolError. The admin test runs on top of that read, and
// admit_admin_notice runs on top of the admin test. The Velkor methods share two maps in
// group_mesh_: the member cache and the seen ids, which are keyed by sender and message id
// together.
std::expected<MlsReadGuard, ProtocolError> lock_mls_read(const MlsManagerHandle& handle) {
  if (!handle) return std::unexpected(ProtocolError::internal("MLS not initialized"));
  auto guard = handle->read();
  if (!guard) return std::unexpected(mls_lock_poisoned());
  return std::move(*guard);
}

std::expected<sealed::GroupId, ProtocolError> parse_group_id_owned(std::string_view text) {
  auto id = sealed::GroupId::create(text);
  if (!id) return std::unexpected(protocol_error_from_mls(mls::from_sealed(id.error())));
  return std::move(*id);
}

// Asks for the metadata first and for the roster only when there is no record, because a missing
// record alone cannot tell a group without metadata from an unknown group. A record that is found
// is returned without asking whether MLS still holds the group.
std::expected<std::optional<mls::GroupMetadata>, ProtocolError> lookup_group_metadata(
    mls::MlsManager& manager, const sealed::GroupId& group_id) {
  auto metadata = manager.group_metadata(group_id.text());
  if (!metadata) return std::unexpected(protocol_error_from_mls(metadata.error()));
  if (*metadata) return std::move(*metadata);
  auto roster = manager.group_roster(group_id.text());
  if (!roster) return std::unexpected(protocol_error_from_mls(roster.error()));
  if (!*roster) return std::unexpected(ProtocolError::group_not_found(group_id.text()));
  // The group exists but has no record. This is a success, so callers test the expected first and
  // then the optional inside it.
  return std::nullopt;
}

std::expected<std::optional<mls::GroupMetadata>, ProtocolError> read_group_metadata(const MlsManagerHandle& handle,
                                                                                    std::string_view group_id) {
  auto guard = lock_mls_read(handle);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto id = parse_group_id_owned(group_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // The dereferences go through the expected, the guard and the handle it gives, down to the
  // manager. The guard is destroyed only after the return value is built, so the whole lookup runs
  // under the lock.
  return lookup_group_metadata(***guard, *id);
}

std::expected<void, mls::MlsError> delete_local_group(mls::MlsManager& manager, const sealed::GroupId& group_id) {
  if (auto left = manager.leave_group(group_id.text()); !left) return left;
  // Reached only after leave_group succeeded. A failure here does not change the result, so
  // success tells the caller that the MLS state is gone, not that the record is.
  if (auto deleted = manager.delete_group_metadata(group_id.text()); !deleted) {
    log::warn(kGroupMeshLogTarget, "Failed to delete metadata of the group left",
              {log::field("group_id", group_id.text()), log::field("error", deleted.error().display())});
  }
  return {};
}

std::expected<mls::GroupRoster, ProtocolError> read_group_roster(const MlsManagerHandle& handle,
                                                                 std::string_view group_id) {
  auto guard = lock_mls_read(handle);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto id = parse_group_id_owned(group_id);
  if (!id) return std::unexpected(std::move(id.error()));
  auto roster = (**guard)->group_roster(id->text());
  if (!roster) return std::unexpected(protocol_error_from_mls(roster.error()));
  if (!*roster) return std::unexpected(ProtocolError::group_not_found(std::string(group_id)));
  // Both layers, the expected and the optional, were tested above, so the roster can be moved out
  // of the local result.
  return std::move(**roster);
}

bool holds_member(const std::vector<std::string>& members, std::string_view user) {
  return std::find(members.begin(), members.end(), user) != members.end();
}

// The ids "a" and "b" give "a,b", and an empty list gives an empty text. Nothing is escaped, so
// the result is for reading and not for splitting again.
std::string id_list(const std::vector<std::string>& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

// The creator counts only while no admin is recorded: with alice recorded as Admin and bob as
// creator, bob is refused. Without a recorded admin or creator the answer is false for everyone.
bool metadata_names_admin(const mls::GroupMetadata& metadata, std::string_view user_id) {
  if (metadata.has_admin()) return metadata.is_admin(user_id);
  return metadata.created_by && *metadata.created_by == user_id;
}

std::size_t count_admins(const std::map<std::string, mls::GroupRole>& roles) {
  return static_cast<std::size_t>(
      std::count_if(roles.begin(), roles.end(), [](const auto& entry) { return entry.second == mls::GroupRole::Admin; }));
}

// Admits a notice only when it is new, its sender is an admin of the group and the group id is
// valid; otherwise the result is empty. A duplicate is dropped silently, while the other refusals
// are logged with the caller's texts.
std::optional<sealed::GroupId> Velkor::admit_admin_notice(std::string_view message_id, std::string_view sender,
                                                          std::string_view group_id, const AdminNoticeTexts& texts) {
  if (group_mesh_->seen_group_message_ids.contains(group_mesh::SeenGroupMessage::of(sender, message_id))) {
    return std::nullopt;
  }
  // Noted before the checks, so a refused notice is remembered too and a repeat of it stops at the
  // test above without another metadata read.
  note_seen_group_message_id(sender, message_id);
  auto admin = is_group_admin(group_id, sender);
  // An error means the admin question could not be answered, for example because the group is
  // unknown. The notice is refused just as for a sender who is no admin, but with a different log
  // text and level.
  if (!admin) {
    log::warn(kGroupMeshLogTarget, std::string(texts.verify_failed),
              {log::field("sender", sender), log::field("group_id", group_id),
               log::field("error", admin.error().display())});
    return std::nullopt;
  }
  if (!*admin) {
    log::error(kGroupMeshLogTarget, std::string(texts.not_admin),
               {log::field("sender", sender), log::field("group_id", group_id)});
    return std::nullopt;
  }
  auto id = parse_group_id_owned(group_id);
  if (!id) {
    log::warn(kGroupMeshLogTarget, std::string(texts.invalid_id), {log::field("group_id", group_id)});
    return std::nullopt;
  }
  return std::move(*id);
}

std::expected<bool, ProtocolError> Velkor::is_group_admin(std::string_view group_id, std::string_view user_id) {
  auto metadata = read_group_metadata(mls_->manager, group_id);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  // A group without a metadata record has neither recorded admins nor a creator, so the answer is
  // false and not an error.
  return *metadata && metadata_names_admin(**metadata, user_id);
}

// The cached list wins, and only a miss asks report_unproven_group_leaves, whose error then
// reaches the caller. fresh_or_cached_members takes the opposite order.
std::expected<std::vector<std::string>, ProtocolError> Velkor::group_member_list(std::string_view group_id) {
  if (auto cached = group_mesh_->group_members.find(group_id); cached != group_mesh_->group_members.end()) {
    return cached->second;
  }
  return report_unproven_group_leaves(group_id);
}

// Falls back on the cache when the fresh list cannot be had and drops that error, so an empty
// result can also mean that nothing was known.
std::vector<std::string> Velkor::fresh_or_cached_members(std::string_view group_id) {
  if (auto members = report_unproven_group_leaves(group_id); members) return std::move(*members);
  auto cached = group_mesh_->group_members.find(group_id);
  return cached == group_mesh_->group_members.end() ? std::vector<std::string>{} : cached->second;
}

bool Velkor::internet_transport_available() {
  return transports_->available_transports().contains(protocol::TransportType::Internet);
}

// The id is remembered in two places, and both must let go of it before a repeat can count as new.
// The deduplicator's key needs a parsed Uuid, so for any other id text only the first place is
// cleared.
void Velkor::forget_seen_message_id(std::string_view sender, std::string_view message_id) {
  group_mesh_->seen_group_message_ids.erase(group_mesh::SeenGroupMessage::of(sender, message_id));
  auto id = platform::codec::Uuid::parse(message_id);
  if (!id) return;
  if (deduplicator_->forget(reliability::SeenKey::of(*id, sender))) note_seen_id_recorded();
}

// Noting an id again renews its time instead of adding an entry. The size is tested after the
// insert, so pruning starts with the first entry above kSeenIdCap and not at the cap itself.
void Velkor::note_seen_group_message_id(std::string_view sender, std::string_view message_id) {
  group_mesh_->seen_group_message_ids.insert_or_assign(group_mesh::SeenGroupMessage::of(sender, message_id),
                                                       clock_->now_monotonic());
  if (group_mesh_->seen_group_message_ids.size() > group_mesh::kSeenIdCap) prune_group_mesh_state();
}

ProtocolEvent group_relay_sync_changed_event(std::string group_id, bool synced, std::string reason) {
  return ProtocolEvent::GroupRelaySyncChanged{
      .group_id = std::move(group_id), .synced = synced, .reason = std::move(reason)};
}

}  // namespace velkor::engine
