// The Internet relay's side of groups: control messages to the local user
// that the relay client lifts off the Internet link, and the registration
// a group needs before the relay can deliver broadcasts for it.
#include <limits>

#include "engine/groups/group_lookup.h"
#include "engine/groups/mls_read_lock.h"
#include "engine/mls/mls_state.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/group_name.h"
#include "mls/manager/mls_manager.h"
#include "platform/json/writer.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

constexpr std::string_view kRelayRegistrationPrefix = "__GRP_RELAY_REG__";

// Optional values are left out, not written as null, so an unknown admin flag stays distinct from
// false. Group g1 with members a and b, no name and a true flag gives
// {"group_id":"g1","members":["a","b"],"is_admin":true}. The members key is written even when the
// list is empty.
std::string registration_json(std::string_view group_id, const std::optional<std::string>& name,
                              const std::vector<std::string>& members, std::optional<bool> is_admin) {
  platform::json::Writer out;
  out.begin_object();
  out.key("group_id").string(group_id);
  if (name) out.key("group_name").string(*name);
  out.key("members").begin_array();
  for (const std::string& member : members) out.string(member);
  out.end_array();
  if (is_admin) out.key("is_admin").boolean(*is_admin);
  out.end_object();
  return out.take();
}

}  // namespace

// Returns the id of the message that was handed over. Success means that the Internet link took
// the message, not that the relay has acted on it; answers come back later as notices.
std::expected<platform::codec::Uuid, ProtocolError> Velkor::send_relay_control_message(std::string content) {
  {
    // The lock covers only the check that the engine is running. It is released at the end of this
    // block, before the message is built, signed and handed over.
    auto state = lock_shared_state();
    if (!state) return std::unexpected(std::move(state.error()));
    if ((*state)->run_state != LifecycleState::Running) return std::unexpected(ProtocolError::not_started());
  }
  auto message = build_message_with_app(local_user_id_, std::move(content), core::MessagePriority::Medium,
                                        std::nullopt, std::nullopt);
  if (!message) return std::unexpected(std::move(message.error()));
  // A message that cannot be signed is given up here and does not reach the link.
  if (auto signed_frame = sign_control_message(*message); !signed_frame) {
    return std::unexpected(std::move(signed_frame.error()));
  }
  auto handed = hand_over(*message, HandOver{.claim_new_id = true, .link = protocol::TransportType::Internet});
  if (!handed) return std::unexpected(std::move(handed.error()));
  // Two failures are kept apart: the hand-over itself may fail, or it may work and report that the
  // message was refused. The refusal then becomes the caller's error.
  if (!handed->taken()) return std::unexpected(std::move(*handed->refusal));
  return message->id;
}

// True means that a registration was sent, not that it was confirmed; handle_relay_group_created
// does that later. A disabled relay, a missing link and a failed send all come back as false.
std::expected<bool, ProtocolError> Velkor::register_group_with_relay(std::string_view group_id,
                                                                     std::optional<std::string_view> name,
                                                                     const std::vector<std::string>& members) {
  if (!config_.group.relay_enabled || !internet_transport_available()) return false;

  std::optional<std::string> group_name =
      group_mesh::normalize_group_name(name ? std::optional<std::string>(*name) : std::nullopt);
  std::optional<bool> is_admin;
  {
    // A missing name or admin flag only leaves its key out.
    auto guard = lock_mls_read(mls_->manager);
    // If the lock cannot be had, its error stands in for the id and the lookups are skipped, but
    // the registration still goes out. The lock ends with this block, so it is not held during the
    // send.
    auto id = guard ? parse_group_id_owned(group_id) : std::unexpected(guard.error());
    if (id) {
      mls::MlsManager& manager = ***guard;
      // A name given by the caller wins; the stored one is read only when normalizing left
      // nothing.
      if (!group_name) {
        if (auto stored = manager.group_metadata(id->text()); stored && *stored) {
          group_name = group_mesh::normalize_group_name((*stored)->name);
        }
      }
      if (auto metadata = lookup_group_metadata(manager, *id); metadata && *metadata) {
        const mls::GroupMetadata& record = **metadata;
        // A recorded admin decides the flag, and the creator counts only when there is none. With
        // neither on record the flag stays empty.
        if (record.has_admin()) {
          is_admin = record.is_admin(local_user_id_);
        } else if (record.created_by) {
          is_admin = *record.created_by == local_user_id_;
        }
      }
    }
  }

  auto sent = send_relay_control_message(std::string(kRelayRegistrationPrefix) +
                                         registration_json(group_id, group_name, members, is_admin));
  if (!sent) {
    log::debug(kGroupMeshLogTarget, "Failed to register group with relay",
               {log::field("group_id", group_id), log::field("error", sent.error().display())});
    return false;
  }
  // Only a send that worked is recorded. try_emplace keeps an existing entry, so its attempts add
  // up over re-sends: a first registration ends at 1, the next at 2.
  auto entry = group_mesh_->relay_registrations.try_emplace(std::string(group_id)).first;
  entry->second.last_sent_unix_ms = clock_->now_unix_millis();
  // The count stops at its maximum, since wrapping round to 0 would make the group look as if it
  // had sends left.
  if (entry->second.attempts < std::numeric_limits<std::uint32_t>::max()) ++entry->second.attempts;
  log::debug(kGroupMeshLogTarget, "Sent group registration to relay server",
             {log::field("group_id", group_id), log::field("attempts", entry->second.attempts)});
  return true;
}

}  // namespace velkor::engine
