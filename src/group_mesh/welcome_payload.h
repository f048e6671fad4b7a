// GroupMlsWelcomePayload: the JSON after "__GRP_MLS_WELCOME__", an MLS
// Welcome with the inviter's view of the group (name and the stamp of the
// rename that set it, members, roles, members' capability versions,
// creator). Value type; reader and writer are pure.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "group_mesh/rename_order.h"
#include "mls/manager/group_metadata.h"
#include "platform/base/bytes.h"
#include "platform/json/json_error.h"

namespace velkor::platform::json {
class Value;
class Writer;
}  // namespace velkor::platform::json

namespace velkor::group_mesh {

inline constexpr std::string_view kGroupWelcomePrefix = "__GRP_MLS_WELCOME__";

// User id to capability versions (bytes), as members attest each other's.
using MemberVersions = std::map<std::string, Bytes, std::less<>>;

struct GroupMlsWelcomePayload {
  std::string group_id;
  std::optional<std::string> group_name;
  std::string welcome_data;  // standard padded base64
  std::vector<std::string> member_list;
  std::map<std::string, mls::GroupRole, std::less<>> member_roles;
  MemberVersions member_rich;
  MemberVersions member_data;
  std::optional<std::string> created_by;
  // The stamp of the rename that set the name, so the joiner orders later
  // renames as the members do; none for a name no rename set.
  std::optional<RenameStamp> group_name_stamp;

  // Compact, keys in field order: "group_name" null when absent, the three
  // maps only when non-empty, "created_by" only when known, the stamp as
  // "group_name_renamed_at_ms" and "group_name_renamed_by" only when set.
  std::string serialize() const;
  // Any key order, unknown keys ignored, a repeated key refused, roles only
  // "admin" or "member", a stamp only with both its halves; or the values as
  // an array of which the first four are required.
  static std::expected<GroupMlsWelcomePayload, platform::json::JsonError> parse(std::string_view text);

  friend bool operator==(const GroupMlsWelcomePayload&, const GroupMlsWelcomePayload&) = default;
};

// Shared with the other group payloads: the exact role words, version
// lists as arrays of integers 0 to 255, and arrays of texts.
std::expected<mls::GroupRole, platform::json::JsonError> read_role_text(const platform::json::Value& value);
std::expected<Bytes, platform::json::JsonError> read_version_list(const platform::json::Value& value);
void write_version_list(platform::json::Writer& out, ByteView versions);
std::expected<std::vector<std::string>, platform::json::JsonError> read_string_list(const platform::json::Value& value);

}  // namespace velkor::group_mesh
