/*
 * Turns the group-management notices into JSON text and back. Each reader hands its text and its
 * RecordShape to json::read_record_text, which calls the lambda with a field index and the value
 * found for it. The index is the position in the shape's names, so names, switch cases and the
 * order of an array of values must change together. The first field that fails to read ends the
 * parse with its error, and the half-filled payload is dropped.
 */
#include "group_mesh/management_payloads.h"

#include "group_mesh/welcome_payload.h"
#include "platform/json/reader.h"
#include "platform/json/record_reader.h"
#include "platform/json/writer.h"

namespace velkor::group_mesh {

namespace json = platform::json;

namespace {

// Bit i of the mask stands for names[i], so 0b1111 makes all four keys required; min_elements sets
// the matching minimum for the array form.
constexpr json::RecordShape<4> kRoleChangeShape{.type_name = "struct GroupRoleChangePayload",
                                                .names = {"group_id", "target_user_id", "new_role", "changed_by"},
                                                .required_mask = 0b1111,
                                                .min_elements = 4};
// Only the low three bits are set: renamed_at_ms, at index 3, may be missing, and three values are
// enough in the array form. Requiring it would refuse notices from peers that do not write it.
constexpr json::RecordShape<4> kRenameShape{.type_name = "struct GroupRenamePayload",
                                            .names = {"group_id", "new_name", "renamed_by", "renamed_at_ms"},
                                            .required_mask = 0b111,
                                            .min_elements = 3};
constexpr json::RecordShape<2> kLeaveShape{.type_name = "struct GroupMlsLeavePayload",
                                           .names = {"group_id", "leaving_member"},
                                           .required_mask = 0b11,
                                           .min_elements = 2};

}  // namespace

std::string GroupRoleChangePayload::serialize() const {
  json::Writer out;
  out.begin_object();
  out.key("group_id").string(group_id);
  out.key("target_user_id").string(target_user_id);
  out.key("new_role").string(mls::group_role_name(new_role));
  out.key("changed_by").string(changed_by);
  out.end_object();
  return out.take();
}

std::expected<GroupRoleChangePayload, json::JsonError> GroupRoleChangePayload::parse(std::string_view text) {
  GroupRoleChangePayload payload;
  auto read = json::read_record_text(
      text, kRoleChangeShape,
      [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        switch (index) {
          case 0:
            return json::assign(payload.group_id, json::read_string(member));
          case 1:
            return json::assign(payload.target_user_id, json::read_string(member));
          case 2:
            // The role travels as text, so a well-formed string can still be refused here when it
            // names no role the reader takes.
            return json::assign(payload.new_role, read_role_text(member));
          default:
            return json::assign(payload.changed_by, json::read_string(member));
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

std::string GroupRenamePayload::serialize() const {
  json::Writer out;
  out.begin_object();
  out.key("group_id").string(group_id);
  out.key("new_name").string(new_name);
  out.key("renamed_by").string(renamed_by);
  // An unset time leaves the key out altogether instead of writing a null.
  if (renamed_at_ms) out.key("renamed_at_ms").u64(*renamed_at_ms);
  out.end_object();
  return out.take();
}

std::expected<GroupRenamePayload, json::JsonError> GroupRenamePayload::parse(std::string_view text) {
  GroupRenamePayload payload;
  auto read = json::read_record_text(
      text, kRenameShape, [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        switch (index) {
          case 0:
            return json::assign(payload.group_id, json::read_string(member));
          case 1:
            return json::assign(payload.new_name, json::read_string(member));
          case 2:
            return json::assign(payload.renamed_by, json::read_string(member));
          default:
            // Index 3 is the only one left for this case, since the shape has four names.
            return json::assign(payload.renamed_at_ms, json::read_optional(member, json::read_u64));
        }
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

std::string GroupMlsLeavePayload::serialize() const {
  json::Writer out;
  out.begin_object();
  out.key("group_id").string(group_id);
  out.key("leaving_member").string(leaving_member);
  out.end_object();
  return out.take();
}

std::expected<GroupMlsLeavePayload, json::JsonError> GroupMlsLeavePayload::parse(std::string_view text) {
  GroupMlsLeavePayload payload;
  auto read = json::read_record_text(
      text, kLeaveShape, [&](std::size_t index, const json::Value& member) -> std::expected<void, json::JsonError> {
        // Both fields are strings, so the conditional yields the chosen field itself, not a copy,
        // and the assignment lands in the payload.
        return json::assign(index == 0 ? payload.group_id : payload.leaving_member, json::read_string(member));
      });
  if (!read) return std::unexpected(std::move(read.error()));
  return payload;
}

}  // namespace velkor::group_mesh
