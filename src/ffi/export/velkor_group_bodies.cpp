// The bodies of the group exports: each hands its lifted arguments to the
// host-API method of the same name.
#include <utility>

#include "ffi/export/velkor_bodies.h"

namespace velkor::ffi::bodies {

// Passes group management, group queries and group sends to the host-API object, with no group
// state and no checks here. The group_id string ties the calls together: apart from creating and
// listing groups, every body takes it. A VelkorError from the host call goes back untouched.
std::expected<GroupDetails, VelkorError> velkor_create_group(VelkorApi& api, std::string name) {
  return api.create_group(name);
}

std::expected<void, VelkorError> velkor_invite_to_group(VelkorApi& api, std::string group_id, std::string invitee) {
  return api.invite_to_group(group_id, invitee);
}

std::expected<void, VelkorError> velkor_remove_from_group(VelkorApi& api, std::string group_id, std::string member) {
  return api.remove_from_group(group_id, member);
}

std::expected<void, VelkorError> velkor_leave_group(VelkorApi& api, std::string group_id) {
  return api.leave_group(group_id);
}

std::expected<void, VelkorError> velkor_rename_group(VelkorApi& api, std::string group_id, std::string new_name) {
  return api.rename_group(group_id, new_name);
}

std::expected<void, VelkorError> velkor_set_member_role(VelkorApi& api, std::string group_id, std::string member,
                                                        std::string role) {
  // The role is plain text at this layer and not an enum, so an unknown role name is not stopped
  // here.
  return api.set_member_role(group_id, member, role);
}

std::expected<std::string, VelkorError> velkor_get_member_role(VelkorApi& api, std::string group_id,
                                                               std::string member) {
  return api.get_member_role(group_id, member);
}

std::expected<StringMap, VelkorError> velkor_get_group_roles(VelkorApi& api, std::string group_id) {
  return api.get_group_roles(group_id);
}

// Absence has two layers: the expected can hold a failure, and the optional inside it can be empty
// on a successful call. A caller must test both before reading the details.
std::expected<OptionalGroupDetails, VelkorError> velkor_get_group_info(VelkorApi& api, std::string group_id) {
  return api.get_group_info(group_id);
}

std::expected<StringList, VelkorError> velkor_list_groups(VelkorApi& api) { return api.list_groups(); }

std::expected<StringList, VelkorError> velkor_send_group_message(VelkorApi& api, std::string group_id,
                                                                 std::string content, OptionalMessagePriority priority,
                                                                 OptionalString reply_to_msg) {
  // The priority may be empty here, unlike in velkor_send_message, and no default is filled in.
  // The result is a list of strings, where the direct send gives a single one.
  return api.send_group_message(group_id, std::move(content), priority, std::move(reply_to_msg));
}

std::expected<StringList, VelkorError> velkor_forward_message_to_group(VelkorApi& api,
                                                                       std::string original_message_json,
                                                                       std::string group_id,
                                                                       OptionalMessagePriority priority) {
  // The original message travels as JSON text that is not parsed here, so malformed text gets as
  // far as the host call.
  return api.forward_message_to_group(original_message_json, group_id, priority);
}

std::expected<GroupRichReadiness, VelkorError> velkor_group_rich_readiness(VelkorApi& api, std::string group_id) {
  return api.group_rich_readiness(group_id);
}

}  // namespace velkor::ffi::bodies
