// The Internet relay's group notices: a registration confirmed ("group
// created", only over the Internet link), group descriptions and the
// user's groups passed on to the host, errors that end a group's relay
// sync, and members added (only over the Internet link; the cache they
// feed steers fan-out and grants nothing).
#include <algorithm>

#include "engine/groups/group_lookup.h"
#include "engine/inbound/control_payloads.h"
#include "engine/inbound/dispatch_texts.h"
#include "engine/velkor.h"
#include "group_mesh/group_mesh_state.h"
#include "group_mesh/relay_notice_payloads.h"
#include "platform/log/log.h"
#include "protocol/log_targets.h"

namespace velkor::engine {

namespace log = platform::log;

namespace {

// An unknown arrival link is an empty optional, which compares unequal to Internet and so counts
// as not over the Internet.
bool over_internet(std::optional<protocol::TransportType> arrival) {
  return arrival == protocol::TransportType::Internet;
}

}  // namespace

// Picks the handler by the first prefix that matches; content with none of them is ignored without
// a log line. Only the created and member-added handlers are told the arrival link, and only the
// member-removed handler is told whether the signature was verified.
void Velkor::handle_group_relay_notice(std::string_view sender, std::string_view content,
                                       std::optional<protocol::TransportType> arrival, bool signature_verified) {
  using namespace group_mesh;
  // The result is a view into content, not a copy. Content that is just the prefix gives an empty
  // payload, not nullopt, so its handler still runs and has to deal with the empty text.
  const auto payload_after = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!content.starts_with(prefix)) return std::nullopt;
    return content.substr(prefix.size());
  };
  if (auto payload = payload_after(kGroupCreatedPrefix)) {
    handle_relay_group_created(*payload, arrival);
  } else if (auto payload = payload_after(kGroupMessageNoticePrefix)) {
    handle_relayed_group_message(*payload);
  } else if (auto payload = payload_after(kGroupMemberAddedPrefix)) {
    handle_relay_member_added(sender, *payload, arrival);
  } else if (auto payload = payload_after(kGroupMemberRemovedPrefix)) {
    handle_group_member_removed_notice(sender, *payload, signature_verified);
  } else if (auto payload = payload_after(kGroupInfoPrefix)) {
    handle_relay_group_info(*payload);
  } else if (auto payload = payload_after(kUserGroupsPrefix)) {
    handle_relay_user_groups(*payload);
  } else if (auto payload = payload_after(kGroupErrorPrefix)) {
    handle_relay_group_error(*payload);
  }
}

// Turns a pending registration into a synced group. The host gets GroupCreated for any payload
// that parses, even when the sync state stays as it was.
void Velkor::handle_relay_group_created(std::string_view payload_text, std::optional<protocol::TransportType> arrival) {
  auto payload = group_mesh::GroupCreatedPayload::parse(payload_text);
  if (!payload) {
    log::warn(kDispatchLogTarget, "Failed to parse GroupCreated payload");
    return;
  }
  log::info(kDispatchLogTarget, "Group created", {log::field("group_id", payload->group_id)});
  // Three things must agree before the group counts as synced: the Internet link, a cached member
  // list and a registration sent from here that is still waiting. A second confirmation finds no
  // waiting entry, so it raises no second sync event.
  if (over_internet(arrival) && group_mesh_->group_members.contains(payload->group_id)) {
    auto& registrations = group_mesh_->relay_registrations;
    if (auto pending = registrations.find(payload->group_id); pending != registrations.end()) {
      // Taking the entry out ends the re-sends by retry_relay_registrations. It happens together
      // with the insert, so group_relay_sync_state moves straight from Pending to Synced.
      registrations.erase(pending);
      group_mesh_->relay_synced_groups.insert(payload->group_id);
      emit_event(group_relay_sync_changed_event(payload->group_id, true, "registered"));
    }
  }
  // The payload's strings are moved out here, so this has to stay the last use of them.
  emit_event(ProtocolEvent::GroupCreated{.group_id = std::move(payload->group_id), .name = std::move(payload->name)});
}

// The arrival check comes before the cache and the event, so a notice from another link changes
// nothing and the host does not hear of it.
void Velkor::handle_relay_member_added(std::string_view sender, std::string_view payload_text,
                                       std::optional<protocol::TransportType> arrival) {
  auto payload = group_mesh::GroupMemberAddedPayload::parse(payload_text);
  if (!payload) {
    log::warn(kDispatchLogTarget, "Failed to parse GroupMemberAdded payload");
    return;
  }
  if (!over_internet(arrival)) {
    log::warn(kDispatchLogTarget,
              "SECURITY: dropping __GROUP_MEMBER_ADDED__ not delivered over the Internet relay path (mesh forgery)",
              {log::field("group_id", payload->group_id), log::field("user_id", payload->user_id),
               log::field("sender", sender)});
    return;
  }
  log::info(kDispatchLogTarget, "Group member added",
            {log::field("group_id", payload->group_id), log::field("user_id", payload->user_id)});
  // Only a group already in the cache is updated; a notice about an unknown group does not create
  // an entry, which elsewhere would make the group count as known. A repeat adds nothing: with a
  // and b cached, a notice for b leaves two members and one for c makes three.
  if (auto cached = group_mesh_->group_members.find(payload->group_id); cached != group_mesh_->group_members.end()) {
    if (!holds_member(cached->second, payload->user_id)) cached->second.push_back(payload->user_id);
  }
  // The event goes out even when the cache was left alone, and authorized stays empty because no
  // admin check is made on this path.
  emit_event(ProtocolEvent::GroupMemberAdded{.group_id = std::move(payload->group_id),
                                             .user_id = std::move(payload->user_id),
                                             .added_by = std::move(payload->added_by),
                                             .group_name = std::move(payload->group_name),
                                             .authorized = std::nullopt});
}

// The member list is only converted for the host. It is not written to group_members, so a
// description neither makes a group known nor changes who fan-out reaches.
void Velkor::handle_relay_group_info(std::string_view payload_text) {
  auto payload = group_mesh::GroupInfoPayload::parse(payload_text);
  if (!payload) {
    log::warn(kDispatchLogTarget, "Failed to parse GroupInfo payload");
    return;
  }
  log::info(kDispatchLogTarget, "Group info received", {log::field("group_id", payload->group_id)});
  std::vector<protocol::GroupMemberEntry> members;
  members.reserve(payload->members.size());
  for (auto& member : payload->members) {
    members.push_back(protocol::GroupMemberEntry{
        .user_id = std::move(member.user_id), .role = std::move(member.role), .joined_at = std::move(member.joined_at)});
  }
  emit_event(ProtocolEvent::GroupInfo{.group_id = std::move(payload->group_id),
                                      .name = std::move(payload->name),
                                      .created_by = std::move(payload->created_by),
                                      .created_at = std::move(payload->created_at),
                                      .members = std::move(members)});
}

// The list goes to the host whole. The groups named in it are not registered, cached or marked as
// synced here.
void Velkor::handle_relay_user_groups(std::string_view payload_text) {
  auto payload = read_user_groups_payload(payload_text);
  if (!payload) {
    log::warn(kDispatchLogTarget, "Failed to parse UserGroups payload");
    return;
  }
  log::info(kDispatchLogTarget, "User groups received", {log::field("count", payload->groups.size())});
  emit_event(ProtocolEvent::UserGroups{.groups = std::move(payload->groups)});
}

// The reason takes two forms: the log gets the relay's text cut to a display length, and the host
// gets what group_error_reason makes of it. An error that names no group still reaches the host
// but leaves all sync state alone.
void Velkor::handle_relay_group_error(std::string_view payload_text) {
  auto payload = read_group_error_payload(payload_text);
  if (!payload) {
    log::warn(kDispatchLogTarget, "Failed to parse GroupError payload");
    return;
  }
  std::vector<log::Field> fields{log::field("reason", truncate_for_display(payload->reason))};
  if (payload->group_id) fields.push_back(log::field("group_id", *payload->group_id));
  log::warn(kDispatchLogTarget, "Group error", std::move(fields));
  // Sync ends before the error event is emitted, and has to be called before group_id is moved
  // into that event.
  if (payload->group_id) end_relay_sync(*payload->group_id, "error");
  emit_event(ProtocolEvent::GroupError{.reason = std::string(group_error_reason(payload->reason)),
                                       .group_id = std::move(payload->group_id)});
}

}  // namespace velkor::engine
