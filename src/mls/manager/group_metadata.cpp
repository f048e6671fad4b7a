/*
 * Creates, edits and queries a group's metadata record and converts it to and from JSON. Writing
 * and reading share the same member names, and the shape table ties each name to the number by
 * which the reader picks the field to fill. Older records that keep roles among the custom entries
 * are parsed as they stand; turning those entries into roles is a separate step that the caller
 * has to ask for.
 */
#include "mls/manager/group_metadata.h"

#include <algorithm>

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::mls {

namespace json = platform::json;

namespace {

constexpr std::string_view kLegacyRolePrefix = "role:";

// The position of a name here is the index that from_json switches on, so the two must change
// together. Counted from the lowest, bits 1 and 2 of the mask are set for created_at_ms and
// last_activity_ms, the two required members.
const json::RecordShape<6> kShape{"struct GroupMetadata",
                                  {"name", "created_at_ms", "last_activity_ms", "custom", "created_by", "roles"},
                                  0b000110,
                                  3};

// Changes the bytes A to Z only, as in 'A' (65) + 32 = 'a' (97), so the result does not depend on
// the locale and multi-byte UTF-8 passes through intact.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

// An object of string values; a repeated key keeps the later value.
std::expected<std::map<std::string, std::string>, json::JsonError> read_string_map(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [key, member] : value.as_object()) {
    auto text = json::read_string(member);
    if (!text) return std::unexpected(std::move(text.error()));
    out[key] = std::move(*text);
  }
  return out;
}

// Stored roles must match exactly: "Admin" is an error here although parse_group_role accepts it.
// One unknown word fails the whole map.
std::expected<std::map<std::string, GroupRole>, json::JsonError> read_roles(const json::Value& value) {
  auto texts = read_string_map(value);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::map<std::string, GroupRole> out;
  for (const auto& [user, text] : *texts) {
    if (text == "admin") {
      out[user] = GroupRole::Admin;
    } else if (text == "member") {
      out[user] = GroupRole::Member;
    } else {
      return std::unexpected(json::unknown_variant(text, {"admin", "member"}));
    }
  }
  return out;
}

// An absent text is written as null, so its key is still present in the output.
void write_optional(json::Writer& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

}  // namespace

std::string_view group_role_name(GroupRole role) { return role == GroupRole::Admin ? "admin" : "member"; }

std::expected<GroupRole, std::string> parse_group_role(std::string_view text) {
  const std::string lower = lower_ascii(text);
  if (lower == "admin") return GroupRole::Admin;
  if (lower == "member") return GroupRole::Member;
  // The error carries the caller's spelling, not the lower-cased copy.
  return std::unexpected(std::string(text));
}

GroupMetadata GroupMetadata::create(std::optional<std::string> name, const platform::time::Clock& clock) {
  GroupMetadata metadata;
  metadata.name = std::move(name);
  metadata.created_at_ms = clock.now_unix_millis_u64();
  metadata.last_activity_ms = metadata.created_at_ms;
  return metadata;
}

GroupMetadata GroupMetadata::with_creator(std::optional<std::string> name, std::string creator,
                                          const platform::time::Clock& clock) {
  GroupMetadata metadata = create(std::move(name), clock);
  // `creator` serves as the map key before the next line moves it away; swapped, the role would be
  // filed under a moved-from string.
  metadata.roles[creator] = GroupRole::Admin;
  metadata.created_by = std::move(creator);
  return metadata;
}

bool GroupMetadata::has_legacy_roles() const {
  return std::ranges::any_of(custom, [](const auto& entry) { return entry.first.starts_with(kLegacyRolePrefix); });
}

void GroupMetadata::migrate_legacy_roles() {
  // Custom entries {"role:u1": "ADMIN", "topic": "x"} end as roles {"u1": Admin} and custom
  // {"topic": "x"}. The iterator is advanced either by hand or by erase, which returns the next
  // element.
  for (auto it = custom.begin(); it != custom.end();) {
    if (!it->first.starts_with(kLegacyRolePrefix)) {
      ++it;
      continue;
    }
    const std::string user = it->first.substr(kLegacyRolePrefix.size());
    // The old entry is erased below even when an existing role wins over it.
    if (!roles.contains(user)) roles[user] = lower_ascii(it->second) == "admin" ? GroupRole::Admin : GroupRole::Member;
    it = custom.erase(it);
  }
}

bool GroupMetadata::has_admin() const {
  return std::ranges::any_of(roles, [](const auto& entry) { return entry.second == GroupRole::Admin; });
}

bool GroupMetadata::is_admin(std::string_view user_id) const {
  // The map's default comparison cannot search by string_view, hence the temporary string.
  auto it = roles.find(std::string(user_id));
  return it != roles.end() && it->second == GroupRole::Admin;
}

std::string GroupMetadata::to_json() const {
  json::Writer out;
  out.begin_object();
  out.key("name");
  write_optional(out, name);
  out.key("created_at_ms").u64(created_at_ms);
  out.key("last_activity_ms").u64(last_activity_ms);
  out.key("custom").begin_object();
  for (const auto& [key, value] : custom) out.key(key).string(value);
  out.end_object();
  out.key("created_by");
  write_optional(out, created_by);
  // Leaving out an empty map is harmless for reading, as "roles" is not a required member.
  if (!roles.empty()) {
    out.key("roles").begin_object();
    for (const auto& [user, role] : roles) out.key(user).string(group_role_name(role));
    out.end_object();
  }
  out.end_object();
  return out.take();
}

std::expected<GroupMetadata, json::JsonError> GroupMetadata::from_json(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  GroupMetadata m;
  // Fields are filled straight into `m`, which is returned only if the whole record was read; an
  // error discards what was set.
  auto read = json::read_record(*value, kShape, [&m](std::size_t index, const json::Value& field) {
    switch (index) {
      case 0:
        return json::assign(m.name, json::read_optional(field, json::read_string));
      case 1:
        return json::assign(m.created_at_ms, json::read_u64(field));
      case 2:
        return json::assign(m.last_activity_ms, json::read_u64(field));
      case 3:
        return json::assign(m.custom, read_string_map(field));
      case 4:
        return json::assign(m.created_by, json::read_optional(field, json::read_string));
      default:
        return json::assign(m.roles, read_roles(field));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return m;
}

}  // namespace velkor::mls
