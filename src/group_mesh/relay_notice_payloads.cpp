#include "group_mesh/relay_notice_payloads.h"

#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::group_mesh {

namespace json = platform::json;

namespace {

constexpr json::RecordShape<3> kMemberRemovedShape{.type_name = "struct GroupMemberRemovedPayload",
                                                   .names = {"group_id", "user_id", "removed_by"},
                                                   .required_mask = 0b111,
                                                   .min_elements = 3};

}  // namespace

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
  GroupMemberRemovedPayload payload;
  auto read = json::read_record_text(
      text, kMemberRemovedShape,
      [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        switch (index) {
          case 0:
            return json::assign(payload.group_id, json::read_string(member));
          case 1:
            return json::assign(payload.user_id, json::read_string(member));
          default:
            return json::assign(payload.removed_by, json::read_string(member));
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

}  // namespace velkor::group_mesh
