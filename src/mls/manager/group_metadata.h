// GroupMetadata: the per-group record the MLS state does not carry (name,
// times, creator, custom entries, roles), stored as JSON under namespace
// "group_metadata", key = the group id; and GroupRole. Value types.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_error.h"
#include "platform/time/clock.h"

namespace velkor::mls {

enum class GroupRole : std::uint8_t { Admin, Member };

// "admin" / "member".
std::string_view group_role_name(GroupRole role);
// ASCII letters lower-cased first; any other word is handed back as the error.
std::expected<GroupRole, std::string> parse_group_role(std::string_view text);

struct GroupMetadata {
  std::optional<std::string> name;
  std::uint64_t created_at_ms = 0;
  std::uint64_t last_activity_ms = 0;
  std::map<std::string, std::string> custom;
  std::optional<std::string> created_by;
  std::map<std::string, GroupRole> roles;

  // Both times now (one clock read); nothing else.
  static GroupMetadata create(std::optional<std::string> name, const platform::time::Clock& clock);
  // create, with the creator as created_by and as the only admin.
  static GroupMetadata with_creator(std::optional<std::string> name, std::string creator,
                                    const platform::time::Clock& clock);

  void touch(const platform::time::Clock& clock) { last_activity_ms = clock.now_unix_millis_u64(); }
  void set_role(const std::string& user_id, GroupRole role) { roles[user_id] = role; }
  void remove_role(const std::string& user_id) { roles.erase(user_id); }
  // Whether any custom key is "role:" + a user id.
  bool has_legacy_roles() const;
  // Moves "role:" + user id custom entries into roles ("admin" in any letter
  // case gives Admin, anything else Member); a user who has a role keeps it.
  void migrate_legacy_roles();
  bool has_admin() const;
  bool is_admin(std::string_view user_id) const;

  // Keys "name", "created_at_ms", "last_activity_ms", "custom",
  // "created_by", "roles" ("roles" left out when empty).
  std::string to_json() const;
  // The two times are required; a repeated member is an error.
  static std::expected<GroupMetadata, platform::json::JsonError> from_json(std::string_view text);

  friend bool operator==(const GroupMetadata&, const GroupMetadata&) = default;
};

}  // namespace velkor::mls
