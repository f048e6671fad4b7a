/*
 * Keeps each stored group in two places that have to agree: the library's own state, and an epoch
 * marker under kNsGroupState whose presence decides whether the group can be loaded or listed.
 * Loading asks for the marker first, then the cache, then the library, and consults the cache only
 * with records just read from storage. Creating and saving both pass through write_marker and then
 * refresh the cache entry or drop it. Deleting runs the other way: cache entry first, library
 * state next, marker last.
 */
#include "mls/manager/group_store.h"

#include <fmt/format.h>

#include "mls/manager/library_errors.h"
#include "mls/manager/log_targets.h"
#include "mls/manager/member_identity.h"
#include "mls/storage/mls_namespaces.h"
#include "platform/base/arith.h"
#include "platform/log/log.h"

namespace velkor::mls {

namespace lib = platform::mls;
namespace log = platform::log;
using Kind = MlsError::Kind;

namespace {

constexpr std::string_view kSessionPrefix = "session:";

ByteView id_bytes(const sealed::GroupId& group_id) { return as_bytes(group_id.text()); }

}  // namespace

// A bare "session:" counts as well, while "Session:1" does not, since the comparison minds case.
bool is_session_group_id(std::string_view group_id) { return group_id.starts_with(kSessionPrefix); }

std::expected<lib::Group, MlsError> GroupStore::create_group(const lib::SignatureKeyPair& signer,
                                                             const sealed::GroupId& group_id,
                                                             const CredentialWithKey& credential) {
  const std::uint64_t now_secs = clock_->now_unix_secs();
  // At a clock of 10,000,000 s the leaf is valid from 9,996,400 to 17,257,600. The subtraction
  // saturates because a clock below 3600 would otherwise wrap to a start far in the future.
  const lib::Lifetime lifetime{saturating_sub(now_secs, kLeafNotBeforeMarginSecs),
                               saturating_add(now_secs, kCreatorLeafLifetimeSecs)};
  auto group = lib::Group::create(*provider_, *random_, lib::JoinConfig{}, id_bytes(group_id), credential.credential(),
                                  signer, lifetime);
  if (!group) return std::unexpected(MlsError::with_text(Kind::GroupCreation, group.error().display()));
  // Until the marker is written the group can be neither loaded nor listed, so a failure here
  // returns the error, not the group. Passing an lvalue picks the overload that caches a copy, as
  // the group itself is still to be returned.
  if (auto marked = save_marker(group_id, *group); !marked) return std::unexpected(std::move(marked.error()));
  log::debug(kGroupLogTarget, "Created new MLS group", {log::field("group_id", group_id.text())});
  return std::move(*group);
}

std::expected<std::optional<lib::Group>, MlsError> GroupStore::load_group(const sealed::GroupId& group_id) {
  return load(group_id, CacheUse::Copy);
}

std::expected<std::optional<lib::Group>, MlsError> GroupStore::load_group_for_update(const sealed::GroupId& group_id) {
  return load(group_id, CacheUse::Take);
}

std::expected<std::optional<lib::Group>, MlsError> GroupStore::load(const sealed::GroupId& group_id, CacheUse use) {
  auto marker = storage_->load(kNsGroupState, group_id.text());
  if (!marker) return std::unexpected(MlsError::storage_error(std::move(marker.error())));
  // Presence alone counts here; the epoch inside the marker is not compared with the group's.
  if (!*marker) return std::nullopt;
  // Read before the library load, so a group cached below is paired with records no newer than
  // itself. A failed read is no error: it just rules out the cache for this call.
  auto stored = cache_.read(*storage_, group_id);
  if (stored) {
    auto cached = use == CacheUse::Take ? cache_.take(group_id, *stored) : cache_.find(group_id, *stored);
    if (cached) return std::move(*cached);
  }
  auto group = lib::Group::load(*provider_, id_bytes(group_id));
  if (!group) {
    return std::unexpected(
        MlsError::with_text(Kind::Deserialization, "Failed to load group: " + library_error_debug(group.error())));
  }
  if (!*group) {
    // The empty optional falls through to the return, so the caller sees the same absence as
    // without a marker.
    log::debug(kGroupLogTarget, "Group not found in crypto storage", {log::field("group_id", group_id.text())});
  } else if (stored && use == CacheUse::Copy) {
    // A group loaded with Take is left out of the cache because its caller is about to change it;
    // save_marker puts it there afterwards.
    cache_.put(group_id, **group, std::move(*stored));
  }
  return std::move(*group);
}

std::expected<void, MlsError> GroupStore::write_marker(const sealed::GroupId& group_id, std::uint64_t epoch) {
  Bytes marker(8);
  // Lowest byte first: epoch 258 (0x0102) becomes 02 01 followed by six zero bytes. The shift
  // reaches 56 at most, within the 64-bit width.
  for (std::size_t i = 0; i < marker.size(); ++i) marker[i] = static_cast<std::uint8_t>(epoch >> (8 * i));
  // An application message leaves the epoch as it was: rewriting the same
  // marker would store nothing new and cost a durable write on a disk store.
  if (auto held = storage_->load(kNsGroupState, group_id.text()); held && *held && **held == marker) return {};
  auto stored = storage_->store(kNsGroupState, group_id.text(), marker);
  if (!stored) {
    // Makes the next load rebuild the group from the library's state instead of meeting an entry
    // from before the failed save.
    cache_.drop(group_id);
    return std::unexpected(MlsError::storage_error(std::move(stored.error())));
  }
  return {};
}

std::expected<void, MlsError> GroupStore::save_marker(const sealed::GroupId& group_id, const lib::Group& group) {
  if (auto written = write_marker(group_id, group.epoch()); !written) return written;
  // The records are read after the marker is written, so that the entry matches what this save
  // left in storage. If they can't be read, the old entry has to go, but the save still succeeds:
  // the marker is already stored.
  if (auto records = cache_.read(*storage_, group_id)) {
    cache_.put(group_id, group, std::move(*records));
  } else {
    cache_.drop(group_id);
  }
  return {};
}

std::expected<void, MlsError> GroupStore::save_marker(const sealed::GroupId& group_id, lib::Group&& group) {
  // The epoch has to be taken before the move below gives the group away.
  if (auto written = write_marker(group_id, group.epoch()); !written) return written;
  if (auto records = cache_.read(*storage_, group_id)) {
    cache_.put(group_id, std::move(group), std::move(*records));
  } else {
    cache_.drop(group_id);
  }
  return {};
}

std::expected<std::vector<sealed::GroupId>, MlsError> GroupStore::list_group_ids() {
  auto keys = storage_->list_keys(kNsGroupState);
  if (!keys) return std::unexpected(MlsError::storage_error(std::move(keys.error())));
  std::vector<sealed::GroupId> ids;
  for (std::string& key : *keys) {
    auto id = sealed::GroupId::from_string(std::move(key));
    if (!id) {
      // One bad key does not hide the other groups. Its text was moved into the parse, so the log
      // carries the error alone.
      log::warn(kGroupLogTarget, "Skipping stored group with invalid id", {log::field("error", id.error().display())});
      continue;
    }
    ids.push_back(std::move(*id));
  }
  return ids;
}

std::expected<void, MlsError> GroupStore::delete_group(const sealed::GroupId& group_id) {
  // Dropped first, so that a failure at a later step cannot leave a deleted or half-deleted group
  // in the cache.
  cache_.drop(group_id);
  auto group = lib::Group::load(*provider_, id_bytes(group_id));
  if (!group) {
    log::warn(kGroupLogTarget, "delete_group: could not load group to clean provider state; dropping marker only",
              {log::field("group_id", group_id.text()), log::field("error", library_error_text(group.error()))});
  } else if (*group) {
    if (auto deleted = (*group)->delete_state(*provider_); !deleted) {
      // Returning before the marker is deleted keeps the group listed, so the deletion can be
      // tried again.
      return std::unexpected(MlsError::storage_error(
          MlsStorageError{MlsStorageError::Kind::DeleteFailed,
                          "Failed to delete group from provider storage: " + library_error_debug(deleted.error())}));
    }
  }
  auto deleted = storage_->delete_key(kNsGroupState, group_id.text());
  if (!deleted) return std::unexpected(MlsError::storage_error(std::move(deleted.error())));
  return {};
}

GroupRoster GroupStore::roster(const lib::Group& group, const sealed::GroupId& group_id) const {
  GroupRoster roster;
  roster.group_id = group_id.text();
  // Also fills unproven_leaf_count through the reference. Since member_count below is the size of
  // this list, four proven leaves and one unproven give 4 and 1, not 5.
  roster.members = roster_members(group.tree(), group_id.text(), roster.unproven_leaf_count);
  roster.epoch = group.epoch();
  // The time of this call, not one read from the group; name and created_at_ms keep their
  // defaults.
  roster.last_activity_ms = clock_->now_unix_millis_u64();
  roster.member_count = static_cast<std::uint32_t>(roster.members.size());
  roster.is_session = is_session_group_id(group_id.text());
  return roster;
}

}  // namespace velkor::mls
