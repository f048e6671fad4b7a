// The notices members send each other to manage a group: a role change
// ("__GRP_ROLE_CHG__"), a rename ("__GRP_RENAME__") and a leave
// ("__GRP_MLS_LEAVE__"). Value types; the writers are pure and compact
// (keys in field order), the readers take the object in any key order
// (unknown keys ignored, a repeated key refused) or the values as an array.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mls/manager/group_metadata.h"
#include "platform/json/json_error.h"

namespace velkor::group_mesh {

inline constexpr std::string_view kGroupRoleChangePrefix = "__GRP_ROLE_CHG__";
inline constexpr std::string_view kGroupRenamePrefix = "__GRP_RENAME__";
inline constexpr std::string_view kGroupLeavePrefix = "__GRP_MLS_LEAVE__";

struct GroupRoleChangePayload {
  std::string group_id;
  std::string target_user_id;
  mls::GroupRole new_role = mls::GroupRole::Member;  // read only as "admin" or "member"
  std::string changed_by;

  std::string serialize() const;
  static std::expected<GroupRoleChangePayload, platform::json::JsonError> parse(std::string_view text);
  friend bool operator==(const GroupRoleChangePayload&, const GroupRoleChangePayload&) = default;
};

struct GroupRenamePayload {
  std::string group_id;
  std::string new_name;
  std::string renamed_by;
  // The rename's time in Unix milliseconds (see rename_order.h), which
  // orders renames made apart; written last and only when set, so readers
  // that do not know it skip it. Peers that do not write it leave it absent.
  std::optional<std::uint64_t> renamed_at_ms = std::nullopt;

  std::string serialize() const;
  static std::expected<GroupRenamePayload, platform::json::JsonError> parse(std::string_view text);
  friend bool operator==(const GroupRenamePayload&, const GroupRenamePayload&) = default;
};

struct GroupMlsLeavePayload {
  std::string group_id;
  std::string leaving_member;

  std::string serialize() const;
  static std::expected<GroupMlsLeavePayload, platform::json::JsonError> parse(std::string_view text);
  friend bool operator==(const GroupMlsLeavePayload&, const GroupMlsLeavePayload&) = default;
};

}  // namespace velkor::group_mesh
