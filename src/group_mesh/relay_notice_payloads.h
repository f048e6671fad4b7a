// The payloads of the group notices the Internet relay sends (and, for a
// removal, an admin's engine too): each the JSON after its prefix, one
// object whose keys come in any order, unknown keys ignored, a repeated or
// missing required key refused. Value types; readers and writers are pure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/json/json_error.h"

namespace velkor::group_mesh {

inline constexpr std::string_view kGroupMemberRemovedPrefix = "__GROUP_MEMBER_REMOVED__";

struct GroupMemberRemovedPayload {
  std::string group_id;
  std::string user_id;
  std::string removed_by;  // as the writer states it; never trusted

  // Compact, keys in field order.
  std::string serialize() const;
  static std::expected<GroupMemberRemovedPayload, platform::json::JsonError> parse(std::string_view text);
  friend bool operator==(const GroupMemberRemovedPayload&, const GroupMemberRemovedPayload&) = default;
};

}  // namespace velkor::group_mesh
