/*
 * Reads the group notices from JSON into plain structs, and writes the member-removed one. Every
 * parse first goes through parse_notice_object, which accepts only a JSON object, and then lets
 * the record reader match the keys against the notice's shape. Text fields are filled through an
 * array of pointers indexed like the shape's names, so the pointers must stand in exactly that
 * order; swapping two would compile and silently swap the fields. Optional and nested fields come
 * after the texts and are handled by index. An error at any step is returned in place of the
 * payload.
 */
#include "group_mesh/relay_notice_payloads.h"

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::group_mesh {

namespace json = platform::json;

namespace {

constexpr json::RecordShape<2> kCreatedShape{
    .type_name = "struct GroupCreatedPayload", .names = {"group_id", "name"}, .required_mask = 0b11, .min_elements = 2};
// The first five names are the required texts and the last two are optional, which is why the mask
// has five bits set out of seven names. The parser relies on the texts coming first.
constexpr json::RecordShape<7> kMessageNoticeShape{
    .type_name = "struct GroupMessageReceivedPayload",
    .names = {"sender", "group_id", "content", "timestamp", "message_id", "reply_to_msg", "forward_info"},
    .required_mask = 0b11111,
    .min_elements = 5};
// group_name, at index 3, lies outside the mask, so a notice without it still parses.
constexpr json::RecordShape<4> kMemberAddedShape{.type_name = "struct GroupMemberAddedPayload",
                                                 .names = {"group_id", "user_id", "added_by", "group_name"},
                                                 .required_mask = 0b111,
                                                 .min_elements = 3};
constexpr json::RecordShape<3> kMemberRemovedShape{.type_name = "struct GroupMemberRemovedPayload",
                                                   .names = {"group_id", "user_id", "removed_by"},
                                                   .required_mask = 0b111,
                                                   .min_elements = 3};
// created_at is read as a JSON string and kept as it came; a number there is refused. The last
// name, members, is the one field here that is not text.
constexpr json::RecordShape<5> kInfoShape{.type_name = "struct GroupInfoPayload",
                                          .names = {"group_id", "name", "created_by", "created_at", "members"},
                                          .required_mask = 0b11111,
                                          .min_elements = 5};
constexpr json::RecordShape<3> kInfoMemberShape{.type_name = "struct GroupInfoMemberPayload",
                                                .names = {"user_id", "role", "joined_at"},
                                                .required_mask = 0b111,
                                                .min_elements = 3};

// Reads every field of a text-only record in field order.
template <std::size_t N>
std::expected<void, json::JsonError> read_texts(const json::Value& value, const json::RecordShape<N>& shape,
                                                std::array<std::string*, N> fields) {
  // N is taken from the shape, so a list with too few pointers still compiles and leaves null ones
  // at its end, which the lambda would dereference. Pass one pointer for each name in the shape.
  return json::read_record(value, shape,
                           [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
                             return json::assign(*fields[index], json::read_string(member));
                           });
}

std::expected<GroupInfoMemberPayload, json::JsonError> read_info_member(const json::Value& value) {
  // Turns away anything but an object before the record reader sees it, so a member given as an
  // array of values is refused with an error naming the type.
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, kInfoMemberShape.type_name));
  GroupInfoMemberPayload member;
  // The role stays plain text here: unlike the role in a role-change notice, it is not checked
  // against the known roles.
  auto read = read_texts(value, kInfoMemberShape, {&member.user_id, &member.role, &member.joined_at});
  if (!read) return std::unexpected(std::move(read.error()));
  return member;
}

std::expected<std::vector<GroupInfoMemberPayload>, json::JsonError> read_info_members(const json::Value& value) {
  // An empty array is accepted and gives an empty list.
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<GroupInfoMemberPayload> members;
  for (const json::Value& item : value.as_array()) {
    auto member = read_info_member(item);
    // One bad entry refuses the whole list, and with it the whole group info, so a caller does not
    // get a list with members silently left out.
    if (!member) return std::unexpected(std::move(member.error()));
    members.push_back(std::move(*member));
  }
  return members;
}

}  // namespace

// Text that is not JSON gives the parser's error, while valid JSON of another kind, such as
// ["g1","Team"], gives a type error that names type_name. The shapes' min_elements therefore does
// not open the array form to the notices parsed here.
std::expected<json::Value, json::JsonError> parse_notice_object(std::string_view text, std::string_view type_name) {
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(json::invalid_type(*value, type_name));
  return value;
}

std::expected<GroupCreatedPayload, json::JsonError> GroupCreatedPayload::parse(std::string_view text) {
  auto value = parse_notice_object(text, kCreatedShape.type_name);
  if (!value) return std::unexpected(std::move(value.error()));
  GroupCreatedPayload payload;
  auto read = read_texts(*value, kCreatedShape, {&payload.group_id, &payload.name});
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

std::expected<GroupMessageReceivedPayload, json::JsonError> GroupMessageReceivedPayload::parse(std::string_view text) {
  auto value = parse_notice_object(text, kMessageNoticeShape.type_name);
  if (!value) return std::unexpected(std::move(value.error()));
  GroupMessageReceivedPayload payload;
  // Holds pointers into the payload above, which must stay in place until the read is done. Its
  // size also marks where the texts end: index 3 fills timestamp, index 5 goes to reply_to_msg and
  // index 6 to forward_info.
  std::array<std::string*, 5> texts{&payload.sender, &payload.group_id, &payload.content, &payload.timestamp,
                                    &payload.message_id};
  auto read = json::read_record(
      *value, kMessageNoticeShape, [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        if (index < texts.size()) return json::assign(*texts[index], json::read_string(member));
        if (index == 5) return json::assign(payload.reply_to_msg, json::read_optional(member, json::read_string));
        return json::assign(payload.forward_info, json::read_optional(member, core::ForwardInfo::deserialize));
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

std::expected<GroupMemberAddedPayload, json::JsonError> GroupMemberAddedPayload::parse(std::string_view text) {
  auto value = parse_notice_object(text, kMemberAddedShape.type_name);
  if (!value) return std::unexpected(std::move(value.error()));
  GroupMemberAddedPayload payload;
  std::array<std::string*, 3> texts{&payload.group_id, &payload.user_id, &payload.added_by};
  auto read = json::read_record(
      *value, kMemberAddedShape,
      [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        if (index < texts.size()) return json::assign(*texts[index], json::read_string(member));
        // Reached only for index 3, the one name after the three texts.
        return json::assign(payload.group_name, json::read_optional(member, json::read_string));
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

// The keys are those of kMemberRemovedShape, so parse reads back what is written here; renaming a
// key in one place alone would make the reader miss a required field.
std::string GroupMemberRemovedPayload::serialize() const {
  json::Writer out;
  out.begin_object();
  out.key("group_id").string(group_id);
  out.key("user_id").string(user_id);
  out.key("removed_by").string(removed_by);
  out.end_object();
  return out.take();
}

std::expected<GroupMemberRemovedPayload, json::JsonError> GroupMemberRemovedPayload::parse(std::string_view text) {
  auto value = parse_notice_object(text, kMemberRemovedShape.type_name);
  if (!value) return std::unexpected(std::move(value.error()));
  GroupMemberRemovedPayload payload;
  auto read = read_texts(*value, kMemberRemovedShape, {&payload.group_id, &payload.user_id, &payload.removed_by});
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

std::expected<GroupInfoPayload, json::JsonError> GroupInfoPayload::parse(std::string_view text) {
  auto value = parse_notice_object(text, kInfoShape.type_name);
  if (!value) return std::unexpected(std::move(value.error()));
  GroupInfoPayload payload;
  std::array<std::string*, 4> texts{&payload.group_id, &payload.name, &payload.created_by, &payload.created_at};
  auto read = json::read_record(
      *value, kInfoShape, [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        if (index < texts.size()) return json::assign(*texts[index], json::read_string(member));
        // Reached only for index 4. The nested reader's error passes out through the assignment,
        // so a fault in one member ends the whole parse.
        return json::assign(payload.members, read_info_members(member));
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

}  // namespace velkor::group_mesh
