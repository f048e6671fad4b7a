// The payloads of the group notices the Internet relay sends (and, for a
// removal, an admin's engine too): each the JSON after its prefix, one
// object whose keys come in any order, unknown keys ignored, a repeated or
// missing required key refused, only white space around it. Value types;
// readers and writers are pure.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/forward_info.h"
#include "platform/json/json_error.h"
#include "platform/json/value.h"

namespace velkor::group_mesh {

inline constexpr std::string_view kGroupCreatedPrefix = "__GROUP_CREATED__";
inline constexpr std::string_view kGroupMessageNoticePrefix = "__GROUP_MSG__";
inline constexpr std::string_view kGroupMemberAddedPrefix = "__GROUP_MEMBER_ADDED__";
inline constexpr std::string_view kGroupMemberRemovedPrefix = "__GROUP_MEMBER_REMOVED__";
inline constexpr std::string_view kGroupInfoPrefix = "__GROUP_INFO__";
inline constexpr std::string_view kUserGroupsPrefix = "__USER_GROUPS__";
inline constexpr std::string_view kGroupErrorPrefix = "__GROUP_ERROR__";

struct GroupCreatedPayload {
  std::string group_id;
  std::string name;
  static std::expected<GroupCreatedPayload, platform::json::JsonError> parse(std::string_view text);
  friend bool operator==(const GroupCreatedPayload&, const GroupCreatedPayload&) = default;
};

// A member's broadcast as the relay delivers it.
struct GroupMessageReceivedPayload {
  std::string sender;
  std::string group_id;
  std::string content;  // normally the base64 MLS message
  std::string timestamp;
  std::string message_id;
  std::optional<std::string> reply_to_msg;
  std::optional<core::ForwardInfo> forward_info;
  static std::expected<GroupMessageReceivedPayload, platform::json::JsonError> parse(std::string_view text);
  friend bool operator==(const GroupMessageReceivedPayload&, const GroupMessageReceivedPayload&) = default;
};

struct GroupMemberAddedPayload {
  std::string group_id;
  std::string user_id;
  std::string added_by;
  std::optional<std::string> group_name;
  static std::expected<GroupMemberAddedPayload, platform::json::JsonError> parse(std::string_view text);
  friend bool operator==(const GroupMemberAddedPayload&, const GroupMemberAddedPayload&) = default;
};

struct GroupMemberRemovedPayload {
  std::string group_id;
  std::string user_id;
  std::string removed_by;  // as the writer states it; never trusted

  // Compact, keys in field order.
  std::string serialize() const;
  static std::expected<GroupMemberRemovedPayload, platform::json::JsonError> parse(std::string_view text);
  friend bool operator==(const GroupMemberRemovedPayload&, const GroupMemberRemovedPayload&) = default;
};

struct GroupInfoMemberPayload {
  std::string user_id;
  std::string role;  // as the relay states it
  std::string joined_at;
  friend bool operator==(const GroupInfoMemberPayload&, const GroupInfoMemberPayload&) = default;
};

struct GroupInfoPayload {
  std::string group_id;
  std::string name;
  std::string created_by;
  std::string created_at;
  std::vector<GroupInfoMemberPayload> members;
  static std::expected<GroupInfoPayload, platform::json::JsonError> parse(std::string_view text);
  friend bool operator==(const GroupInfoPayload&, const GroupInfoPayload&) = default;
};

// The whole text as one JSON object (white space around it only).
std::expected<platform::json::Value, platform::json::JsonError> parse_notice_object(std::string_view text,
                                                                                   std::string_view type_name);

}  // namespace velkor::group_mesh
