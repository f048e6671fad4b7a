/*
 * Turns a group's Welcome notice into JSON text and back, and supplies the role and list helpers
 * other payloads share. parse() reads the text into a JSON value, then has read_record hand each
 * member by index to a typed reader that fills the payload. serialize() writes the same keys in
 * the shape table's order. The table, the switch in parse() and the writer describe one format, so
 * a field has to change in all three.
 */
#include "group_mesh/welcome_payload.h"

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::group_mesh {

namespace json = platform::json;

namespace {

// A name's position here is the index the switch in parse() receives, so reordering names breaks
// the reader. The mask has one bit per name, lowest first: 0b1101 requires group_id, welcome_data
// and member_list, and leaves group_name optional. The array form has no keys, so group_name must
// still fill its place there, as null if need be.
constexpr json::RecordShape<10> kWelcomeShape{
    .type_name = "struct GroupMlsWelcomePayload",
    .names = {"group_id", "group_name", "welcome_data", "member_list", "member_roles", "member_rich", "member_data",
              "created_by", "group_name_renamed_at_ms", "group_name_renamed_by"},
    .required_mask = 0b1101,
    .min_elements = 4};

// A JSON object read into a map, each member once; null reads as empty.
template <typename V, typename ReadValue>
std::expected<std::map<std::string, V, std::less<>>, json::JsonError> read_user_map(const json::Value& value,
                                                                                    ReadValue read_value) {
  std::map<std::string, V, std::less<>> entries;
  if (value.is_null()) return entries;
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
  for (const auto& [user, member] : value.as_object()) {
    auto read = read_value(member);
    if (!read) return std::unexpected(std::move(read.error()));
    // emplace does not overwrite, so a user named twice is refused instead of one of the two
    // values silently winning.
    if (!entries.emplace(user, std::move(*read)).second) return std::unexpected(json::duplicate_field(user));
  }
  return entries;
}

void write_versions_map(json::Writer& out, std::string_view key, const MemberVersions& versions) {
  // An omitted key reads back as an empty map, so nothing is lost by leaving it out.
  if (versions.empty()) return;
  out.key(key).begin_object();
  for (const auto& [user, list] : versions) {
    out.key(user);
    write_version_list(out, list);
  }
  out.end_object();
}

}  // namespace

// Order and repeated texts are kept, and an empty array gives an empty list. One item that is not
// a text fails the whole list.
std::expected<std::vector<std::string>, json::JsonError> read_string_list(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<std::string> items;
  items.reserve(value.as_array().size());
  for (const json::Value& item : value.as_array()) {
    auto text = json::read_string(item);
    if (!text) return std::unexpected(std::move(text.error()));
    items.push_back(std::move(*text));
  }
  return items;
}

// The match is exact, so "Admin" is refused, with an error that carries the accepted words.
std::expected<mls::GroupRole, json::JsonError> read_role_text(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text == "admin") return mls::GroupRole::Admin;
  if (*text == "member") return mls::GroupRole::Member;
  return std::unexpected(json::unknown_variant(*text, {"admin", "member"}));
}

// One item outside the byte range, such as 256, fails the whole list instead of being cut down to
// fit.
std::expected<Bytes, json::JsonError> read_version_list(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  Bytes versions;
  versions.reserve(value.as_array().size());
  for (const json::Value& item : value.as_array()) {
    auto version = json::read_u8(item);
    if (!version) return std::unexpected(std::move(version.error()));
    versions.push_back(*version);
  }
  return versions;
}

// Bytes go out as numbers, not as text: versions 1 and 2 become [1,2].
void write_version_list(json::Writer& out, ByteView versions) {
  out.begin_array();
  for (std::uint8_t version : versions) out.u64(version);
  out.end_array();
}

std::string GroupMlsWelcomePayload::serialize() const {
  json::Writer out;
  out.begin_object();
  out.key("group_id").string(group_id);
  out.key("group_name");
  if (group_name) {
    out.string(*group_name);
  } else {
    out.null();
  }
  out.key("welcome_data").string(welcome_data);
  out.key("member_list").begin_array();
  for (const std::string& member : member_list) out.string(member);
  out.end_array();
  if (!member_roles.empty()) {
    out.key("member_roles").begin_object();
    // group_role_name has to give the words read_role_text accepts, or parse() would refuse this
    // payload.
    for (const auto& [user, role] : member_roles) out.key(user).string(mls::group_role_name(role));
    out.end_object();
  }
  write_versions_map(out, "member_rich", member_rich);
  write_versions_map(out, "member_data", member_data);
  if (created_by) out.key("created_by").string(*created_by);
  // Both halves are written together, since parse() makes no stamp from one alone.
  if (group_name_stamp) {
    out.key("group_name_renamed_at_ms").u64(group_name_stamp->renamed_at_ms);
    out.key("group_name_renamed_by").string(group_name_stamp->renamed_by);
  }
  out.end_object();
  return out.take();
}

std::expected<GroupMlsWelcomePayload, json::JsonError> GroupMlsWelcomePayload::parse(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  GroupMlsWelcomePayload payload;
  // The halves of the stamp are separate members that may come in either order, so they wait here
  // until the whole record is read.
  std::optional<std::uint64_t> renamed_at_ms;
  std::optional<std::string> renamed_by;
  auto read = json::read_record(
      *value, kWelcomeShape, [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        switch (index) {
          case 0:
            return json::assign(payload.group_id, json::read_string(member));
          case 1:
            return json::assign(payload.group_name, json::read_optional(member, json::read_string));
          case 2:
            return json::assign(payload.welcome_data, json::read_string(member));
          case 3:
            return json::assign(payload.member_list, read_string_list(member));
          case 4:
            // The three maps go through read_user_map, so a null gives an empty map, the same as a
            // missing key.
            return json::assign(payload.member_roles, read_user_map<mls::GroupRole>(member, read_role_text));
          case 5:
            return json::assign(payload.member_rich, read_user_map<Bytes>(member, read_version_list));
          case 6:
            return json::assign(payload.member_data, read_user_map<Bytes>(member, read_version_list));
          case 7:
            return json::assign(payload.created_by, json::read_optional(member, json::read_string));
          case 8:
            return json::assign(renamed_at_ms, json::read_optional(member, json::read_u64));
          // Index 9, group_name_renamed_by. A name added to the shape needs its own case, or its
          // value would land here.
          default:
            return json::assign(renamed_by, json::read_optional(member, json::read_string));
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  // A lone half is dropped without an error: a time of 1000 with a null renamer leaves the name
  // unstamped.
  if (renamed_at_ms && renamed_by) {
    payload.group_name_stamp = RenameStamp{.renamed_at_ms = *renamed_at_ms, .renamed_by = std::move(*renamed_by)};
  }
  return payload;
}

}  // namespace velkor::group_mesh
