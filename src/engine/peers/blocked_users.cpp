// The users this device refuses: blocking, unblocking and the sorted
// listing. The set is persisted one empty record per user. A storage
// failure never undoes the change in memory: it is returned to the caller,
// and a repeated call stores the record again, so a host that retries gets
// a change that outlasts a restart.
#include <fmt/format.h>

#include "core/path_component.h"
#include "engine/velkor.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"
#include "protocol/storage/protocol_state_storage.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// Membership in blocked_users_ decides who is blocked, while unsaved_block_changes_ marks ids
// whose latest storage write failed. block_user and unblock_user validate the id, change the set,
// store the change, clean up peer state and raise an event, then return the storage result. An
// error from that last step therefore comes with a change already in force, unlike an error from
// the checks before it.
constexpr std::string_view kBlockedUsersCategory = "blocked_users";

std::expected<void, ProtocolError> check_blockable_id(std::string_view user_id) {
  if (auto valid = core::validate_identifier(user_id, "User ID"); !valid) {
    return std::unexpected(ProtocolError::invalid_config(fmt::format("Invalid user ID: {}", valid.error().display())));
  }
  return {};
}

}  // namespace

std::expected<void, ProtocolError> Velkor::store_block_change(std::string_view user_id, bool blocked) {
  // Starts out as success, so an unblock with no protocol storage counts as saved: there is no
  // record to delete.
  std::expected<void, protocol::StateStoreError> stored;
  if (blocked) {
    stored = store_protocol_state(kBlockedUsersCategory, user_id, {});
  } else if (has_protocol_state_storage()) {
    stored = protocol_state_storage().delete_record(kBlockedUsersCategory, user_id);
  }
  if (stored) {
    // One mark serves both directions: if storing a block failed and the later unblock deletes its
    // record successfully, the mark goes.
    if (const auto unsaved = unsaved_block_changes_.find(user_id); unsaved != unsaved_block_changes_.end()) {
      unsaved_block_changes_.erase(unsaved);
    }
    return {};
  }
  const std::string error = stored.error().display();
  log::warn(kSecurityLogTarget, blocked ? "Failed to persist blocked user" : "Failed to delete blocked user from storage",
            {log::field("user_id", user_id), log::field("error", error)});
  // Only the id is kept, not whether a block or an unblock failed. The direction follows from
  // blocked_users_: block_user retries for a member, unblock_user for a non-member.
  unsaved_block_changes_.emplace(user_id);
  return std::unexpected(ProtocolError::internal(
      blocked ? fmt::format("Failed to persist blocked user {}: {}", user_id, error)
              : fmt::format("Failed to delete blocked user {} from storage: {}", user_id, error)));
}

std::expected<void, ProtocolError> Velkor::block_user(std::string_view user_id) {
  if (auto valid = check_blockable_id(user_id); !valid) return valid;
  if (user_id == local_user_id_) return std::unexpected(ProtocolError::invalid_config("Cannot block own user ID"));
  // At the limit a new id is refused, but one already in the set passes, so its failed write can
  // still be retried.
  if (blocked_users_.size() >= kMaxBlockedUsers && !blocked_users_.contains(user_id)) {
    return std::unexpected(
        ProtocolError::invalid_config(fmt::format("Blocked users limit reached ({})", kMaxBlockedUsers)));
  }
  // A repeated block raises no second event and drops no queue; at most it writes the record
  // again.
  if (!blocked_users_.emplace(user_id).second) {
    log::debug(kSecurityLogTarget, "User already blocked", {log::field("user_id", user_id)});
    if (unsaved_block_changes_.contains(user_id)) return store_block_change(user_id, true);
    return {};
  }
  // The result is held back so that a failed write does not skip the queue clean-up and the event.
  auto stored = store_block_change(user_id, true);
  if (const std::size_t discarded = drop_pending_decrypts_for_peer(user_id); discarded > 0) {
    log::debug(kSecurityLogTarget, "Discarded pending decryption queue for blocked user",
               {log::field("user_id", user_id), log::field("count", discarded)});
  }
  log::info(kSecurityLogTarget, "User blocked", {log::field("user_id", user_id)});
  deliver_event_quietly(ProtocolEvent::UserBlocked{.user_id = std::string(user_id)});
  return stored;
}

std::expected<void, ProtocolError> Velkor::unblock_user(std::string_view user_id) {
  if (auto valid = check_blockable_id(user_id); !valid) return valid;
  const auto blocked = blocked_users_.find(user_id);
  if (blocked == blocked_users_.end()) {
    log::debug(kSecurityLogTarget, "User was not blocked", {log::field("user_id", user_id)});
    if (unsaved_block_changes_.contains(user_id)) return store_block_change(user_id, false);
    return {};
  }
  // user_id must not view a string owned by the set, because it is read again after this erase.
  blocked_users_.erase(blocked);
  auto deleted = store_block_change(user_id, false);
  // Runs even when the deletion failed, since the user is already unblocked in memory.
  reset_peer_state_on_unblock(user_id);
  log::info(kSecurityLogTarget, "User unblocked", {log::field("user_id", user_id)});
  deliver_event_quietly(ProtocolEvent::UserUnblocked{.user_id = std::string(user_id)});
  return deleted;
}

std::vector<std::string> Velkor::blocked_users() const {
  // The set's order is byte order already.
  return {blocked_users_.begin(), blocked_users_.end()};
}

}  // namespace velkor::engine
